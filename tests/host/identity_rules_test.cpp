#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/identity_core.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string DigestOf(const std::string& text) {
  unsigned char digest[16];
  char hex[33];
  DigestText(text, digest, hex);
  return hex;
}

TEST(FormatAdapterAddress, TwoDigitsPerByteWithLeadingZeros) {
  const unsigned char address[6] = {0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef};
  EXPECT_EQ(FormatAdapterAddress(address), "000c29abcdef");
  EXPECT_EQ(FormatAdapterAddress(FallbackAdapterAddress), "1a2b3c4d5e6f");
}

TEST(ProcessorBrand, TextFromTheLeafBytes) {
  struct Case {
    std::string leaves;  // up to 48 bytes, zero-filled after
    const char* expected;
  } cases[] = {
      {"  Intel(R) Core(TM) i7", "  Intel(R) Core(TM) i7"},  // leading blanks are kept
      {std::string("AMD\0junk", 8), "AMD"},                  // ends at the first zero
      {std::string("\0Ryzen", 6), ""},                       // byte 0 zero: no brand
      {std::string(48, 'x'), nullptr},                       // all 48 bytes, no zero
  };
  for (const Case& c : cases) {
    unsigned char leaves[48] = {};
    memcpy(leaves, c.leaves.data(), c.leaves.size());
    std::string brand = "stale";
    const bool available = ProcessorBrandFromLeaves(leaves, brand);
    const std::string expected = c.expected ? c.expected : std::string(48, 'x');
    EXPECT_EQ(brand, expected);
    EXPECT_EQ(available, !expected.empty());
  }
}

IdentityComponents SampleComponents() {
  IdentityComponents c;
  const unsigned char address[6] = {0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef};
  memcpy(c.address, address, 6);
  c.diskAvailable = true;
  c.serial = std::string("S\0N", 3);
  c.model = "Model";
  c.firmware = std::string("F\0", 2);
  c.processorAvailable = true;
  c.processorBrand = "Brand CPU";
  return c;
}

TEST(IdentityText, AdapterThenDiskThenBrandOnlyWhenAsked) {
  IdentityComponents c = SampleComponents();
  EXPECT_EQ(BuildIdentityText(c, false), std::string("000c29abcdefS\0NModelF\0", 22));
  EXPECT_EQ(BuildIdentityText(c, true), std::string("000c29abcdefS\0NModelF\0Brand CPU", 31));
  c.diskAvailable = false;
  EXPECT_EQ(BuildIdentityText(c, false), "000c29abcdef");
  EXPECT_EQ(BuildIdentityText(c, true), "000c29abcdefBrand CPU");
}

TEST(IdentityText, DigestsCoverZeroBytesAndStayEmptyWhenUnavailable) {
  IdentityComponents c = SampleComponents();
  DigestIdentityComponents(c);
  EXPECT_EQ(std::string(c.adapterDigest), DigestOf("000c29abcdef"));
  EXPECT_EQ(std::string(c.diskDigest), DigestOf(std::string("S\0NModelF\0", 10)));
  EXPECT_EQ(std::string(c.processorDigest), DigestOf("Brand CPU"));

  c.diskAvailable = false;
  c.processorAvailable = false;
  DigestIdentityComponents(c);
  EXPECT_STREQ(c.diskDigest, "");
  EXPECT_STREQ(c.processorDigest, "");
  EXPECT_EQ(std::string(c.adapterDigest), DigestOf("000c29abcdef"));
}

TEST(ProfileText, SixLinesByteForByte) {
  unsigned char guid[16];
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<unsigned char>(i * 0x11);
  guid[1] = 0x0a;
  const std::string a(32, 'a'), d(32, 'd'), p(32, 'e');
  const std::string full = BuildProfileText(guid, a.c_str(), d.c_str(), p.c_str());
  EXPECT_EQ(full,
            "[Profile]\r\n"
            "config1=000a2233445566778899aabbccddeeff\r\n"
            "config2=" + a + "\r\n"
            "config3=" + d + "\r\n"
            "config4=" + p + "\r\n"
            "config5=1\r\n");
  EXPECT_EQ(full.size(), 190u);
  EXPECT_EQ(BuildProfileText(guid, a.c_str(), "", p.c_str()).size(), 158u);
  EXPECT_EQ(BuildProfileText(guid, a.c_str(), d.c_str(), "").size(), 158u);
  const std::string bare = BuildProfileText(guid, a.c_str(), "", "");
  EXPECT_EQ(bare.size(), 126u);
  EXPECT_NE(bare.find("\r\nconfig3=\r\nconfig4=\r\nconfig5=1\r\n"), std::string::npos);
}

TEST(ParseStoredGuid, EachPairScannedLikePercentX) {
  struct Case {
    const char* text;  // 32 characters
    unsigned char expected[16];
  } cases[] = {
      {"00ab0f0123456789abcdef0123456789",
       {0x00, 0xab, 0x0f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}},
      {"00AB0F0123456789ABCDEF0123456789",
       {0x00, 0xab, 0x0f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}},
      // Blank then digit; digit then stop; signs; a pair with nothing to scan repeats
      // the previous value; "0x" alone scans nothing.
      {" f1g-1+2zz\t70x  ab--x1gg00-fa---",
       {0x0f, 0x01, 0xff, 0x02, 0x02, 0x07, 0x07, 0x07, 0xab, 0xab, 0xab, 0xab, 0x00, 0xf1, 0x0a, 0x0a}},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz01",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(strlen(c.text), 32u);
    unsigned char guid[16];
    memset(guid, 0x5a, sizeof guid);
    ParseStoredGuid(c.text, guid);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(guid[i], c.expected[i]) << c.text << " byte " << i;
  }
}

// The match rule over the stored values and the digests of this run.
const std::string kGuidText = "00112233445566778899aabbccddeeff";
const std::string A = DigestOf("adapter now"), A_OLD = DigestOf("adapter before");
const std::string D = DigestOf("disk now"), D_OLD = DigestOf("disk before");
const std::string P = DigestOf("processor now"), P_OLD = DigestOf("processor before");

struct MatchCase {
  const char* name;
  std::string config1, config2, config3, config4;
  int config5;
  std::string adapter, disk, processor;  // empty digest: that component is unavailable
  bool match;
  bool appendProcessorBrand;
  bool storedGuidTaken;
};

std::vector<MatchCase> MatchCases() {
  const std::string g = kGuidText;
  return {
      {"same hardware", g, A, D, P, 1, A, D, P, true, false, true},
      {"uppercase stored values", Upper(g), Upper(A), Upper(D), Upper(P), 1, A, D, P, true, false, true},
      {"config1 of 31 characters", g.substr(0, 31), A, D, P, 1, A, D, P, false, false, false},
      {"short config1 leaves the brand flag alone", g.substr(0, 31), A, "", P, 0, A, "", P, false, false, false},
      {"empty config2, disk matching", g, "", D, P, 1, A, D, P, false, false, true},
      {"empty config2, disk and processor unavailable", g, "", "", "", 1, A, "", "", false, false, true},
      {"empty config2, no disk, processor matching", g, "", "", P, 1, A, "", P, false, false, true},
      {"disk newly available", g, A, "", P, 1, A, D, P, false, false, true},
      {"disk lost", g, A, D, P, 1, A, "", P, true, false, true},
      {"disk lost and adapter changed", g, A_OLD, D, P, 1, A, "", P, false, false, false},
      {"adapter changed, disk matching", g, A_OLD, D, P, 1, A, D, P, true, false, true},
      {"adapter changed, disk unavailable then and now", g, A_OLD, "", P, 1, A, "", P, true, false, true},
      {"adapter and disk changed", g, A_OLD, D_OLD, P, 1, A, D, P, false, false, false},
      {"processor changed", g, A, D, P_OLD, 1, A, D, P, false, false, false},
      {"processor unavailable then and now", g, A, D, "", 1, A, D, "", true, false, true},
      {"processor newly available", g, A, D, "", 1, A, D, P, false, false, false},
      {"no config5, processor available, no disk", g, A, "", P, 0, A, "", P, false, true, true},
      {"no config5, values differ, no disk", g, A_OLD, "", P, 0, A, "", P, false, true, true},
      {"no config5, processor differs, no disk", g, A, "", P_OLD, 0, A, "", P, false, true, false},
      {"no config5, all three available", g, A, D, P, 0, A, D, P, true, false, true},
      {"no config5, disk lost but stored", g, A, D, P, 0, A, "", P, true, false, true},
      {"no config5, processor unavailable", g, A, "", "", 0, A, "", "", true, false, true},
  };
}

TEST(MatchRule, Table) {
  for (const MatchCase& c : MatchCases()) {
    StoredProfile stored;
    strncpy(stored.config1, c.config1.c_str(), 32);
    strncpy(stored.config2, c.config2.c_str(), 32);
    strncpy(stored.config3, c.config3.c_str(), 32);
    strncpy(stored.config4, c.config4.c_str(), 32);
    stored.config5 = c.config5;
    const CurrentIdentity current = {c.adapter.c_str(), c.disk.c_str(), c.processor.c_str(), true,
                                     !c.disk.empty(), !c.processor.empty()};
    const ProfileJudgement j = JudgeStoredProfile(stored, current);
    EXPECT_EQ(j.match, c.match) << c.name;
    EXPECT_EQ(j.appendProcessorBrand, c.appendProcessorBrand) << c.name;
    EXPECT_EQ(j.storedGuidTaken, c.storedGuidTaken) << c.name;
    if (j.storedGuidTaken) {
      char text[33];
      FormatHexText(j.storedGuid, 16, text);
      EXPECT_EQ(text, kGuidText) << c.name;
    }
  }
}

}  // namespace
