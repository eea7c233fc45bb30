// The composition with fake probes and a profile file in a throwaway folder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity_fixture.h"

using namespace identity_test;

namespace {

// Each test starts with a fresh profile folder and with fake probes that report the adapter
// through the adapter list, plus a disk and a processor; tests switch parts off through hw_ and
// call Compose again to see how the profile carries the identifier over.
class Composition : public ::testing::Test {
 protected:
  // Members are built in declaration order, so temp_ exists before appData_ takes its path and hw_
  // exists before probes_ points at it. They are destroyed in reverse, so the real probes and seam
  // are back before the folder is removed.
  Composition() : appData_(temp_.path()), probes_(hw_) {
    const unsigned char address[6] = {0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef};
    memcpy(hw_.address, address, 6);
    hw_.adapterByInfo = true;
    hw_.disk = true;
    // The explicit length keeps the zero bytes in the string, so DiskText and the expected digests
    // include them.
    hw_.serial = std::string("SN\0\0 1", 6);
    hw_.model = std::string("Model\0X", 7);
    hw_.firmware = "FW1";
    hw_.processor = true;
    // The leading blanks stay in the value: config4 is expected as the digest of this exact
    // string.
    hw_.brand = "  Brand CPU @ 3.0GHz";
  }

  std::string File() const { return temp_.path() + "\\Corvane\\Quillstand\\Mervlotan.db"; }
  std::string FileBytes() {
    std::string bytes;
    ReadWholeFile(File(), bytes);
    return bytes;
  }
  std::string DiskText() const { return hw_.serial + hw_.model + hw_.firmware; }

  std::string Compose(CompositionTrace* trace = nullptr) {
    unsigned char guid[16];
    // A byte the composition leaves unwritten then shows as 5a in the text, instead of whatever
    // the stack held.
    memset(guid, 0x5a, sizeof guid);
    EXPECT_TRUE(ComposeMachineGuidInto(guid, trace));
    return HexText(guid, 16);
  }

  TempFolder temp_;
  AppDataOverride appData_;
  FakeHardware hw_;
  FakeProbes probes_;
};

TEST_F(Composition, NothingAvailableGivesDigestOfFallbackAddress) {
  // An empty folder makes the seam's lookup fail, so no profile is opened and the identifier rests
  // on the probes alone.
  AppDataOverride none("");
  hw_.adapterByInfo = hw_.disk = hw_.processor = false;
  CompositionTrace trace;
  EXPECT_EQ(Compose(&trace), "6cbad22cdf655e9d49895421be36e118");  // MD5 of "1a2b3c4d5e6f"
  EXPECT_EQ(hw_.infoCalls, 1);
  EXPECT_EQ(hw_.netBiosCalls, 1);
  EXPECT_EQ(trace.profileStatus, kProfilePathNotFound);
  EXPECT_FALSE(trace.matchTried);
  EXPECT_FALSE(trace.profileWritten);
  EXPECT_STREQ(trace.components.diskDigest, "");
  EXPECT_STREQ(trace.components.processorDigest, "");
}

TEST_F(Composition, AdapterProbesInTheirOrder) {
  AppDataOverride none("");
  hw_.disk = hw_.processor = false;
  Compose();
  EXPECT_EQ(hw_.netBiosCalls, 0) << "NetBIOS is asked only when the adapter list fails";

  // With the adapter list failing, the same address comes from NetBIOS and gives the same digest
  // the list would have given.
  hw_.adapterByInfo = false;
  hw_.adapterByNetBios = true;
  EXPECT_EQ(Compose(), Md5Text("000c29abcdef"));
  EXPECT_EQ(hw_.netBiosCalls, 1);
}

TEST_F(Composition, NewProfileTakesAdapterAndDiskTextsWithTheirZeroBytes) {
  CompositionTrace trace;
  const std::string guid = Compose(&trace);
  EXPECT_EQ(guid, Md5Text("000c29abcdef" + DiskText()));
  EXPECT_EQ(trace.profileStatus, kProfileCreated);
  EXPECT_FALSE(trace.matchTried);
  // The identifier takes the adapter and disk texts, while the file also stores the brand digest
  // and the marker config5=1.
  EXPECT_EQ(FileBytes(), "[Profile]\r\nconfig1=" + guid + "\r\nconfig2=" + Md5Text("000c29abcdef") +
                             "\r\nconfig3=" + Md5Text(DiskText()) + "\r\nconfig4=" + Md5Text(hw_.brand) +
                             "\r\nconfig5=1\r\n");
}

TEST_F(Composition, WithoutProfileTheBrandNeverEnters) {
  AppDataOverride none("");
  const std::string first = Compose();
  EXPECT_EQ(first, Md5Text("000c29abcdef" + DiskText()));
  EXPECT_EQ(Compose(), first);
  hw_.disk = false;
  EXPECT_EQ(Compose(), Md5Text("000c29abcdef"));
}

TEST_F(Composition, MatchingProfileKeepsStoredIdentifierAndFileAfterAdapterChange) {
  const std::string stored = Compose();
  const std::string before = FileBytes();
  hw_.address[5] = 0x01;  // another adapter, same disk and processor
  CompositionTrace trace;
  EXPECT_EQ(Compose(&trace), stored);
  EXPECT_EQ(trace.profileStatus, kProfileExisting);
  EXPECT_TRUE(trace.storedIdentifierUsed);
  EXPECT_EQ(FileBytes(), before) << "the old adapter value stays";
}

TEST_F(Composition, WithoutDiskThenAndNowAdapterChangeKeepsIdentifier) {
  hw_.disk = false;
  const std::string stored = Compose();
  EXPECT_EQ(stored, Md5Text("000c29abcdef"));
  // 158 bytes: 11 for the section line, 42 each for config1, config2 and config4 with their 32 hex
  // characters, 10 for the empty config3 and 11 for config5.
  EXPECT_EQ(FileBytes().size(), 158u);
  hw_.address[0] = 0x02;
  // Only the adapter was known before, and it has changed now, yet the stored identifier is kept.
  EXPECT_EQ(Compose(), stored);
}

TEST_F(Composition, FailedMatchRewritesWithIdentifierOfPresentHardware) {
  const std::string old = Compose();
  hw_.address[5] = 0x01;
  hw_.serial = "another disk";
  CompositionTrace trace;
  const std::string fresh = Compose(&trace);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh, Md5Text("000c29abcd01" + DiskText()));
  EXPECT_TRUE(trace.matchTried);
  EXPECT_TRUE(trace.profileWritten);
  EXPECT_EQ(FileBytes(), "[Profile]\r\nconfig1=" + fresh + "\r\nconfig2=" + Md5Text("000c29abcd01") +
                             "\r\nconfig3=" + Md5Text(DiskText()) + "\r\nconfig4=" + Md5Text(hw_.brand) +
                             "\r\nconfig5=1\r\n");
}

TEST_F(Composition, DiskNewlyAvailableTakesTheDiskIn) {
  hw_.disk = false;
  Compose();
  hw_.disk = true;
  CompositionTrace trace;
  EXPECT_EQ(Compose(&trace), Md5Text("000c29abcdef" + DiskText()));
  EXPECT_TRUE(trace.judgement.candidate);
  EXPECT_FALSE(trace.storedIdentifierUsed);
  // 190 bytes is the 158 of a file without a disk plus the 32 characters of the disk digest, so
  // the file was rewritten with the disk in it.
  EXPECT_EQ(FileBytes().size(), 190u);
}

TEST_F(Composition, UntrustedProfileAppendsTheBrand) {
  hw_.disk = false;
  // CreateDirectoryA makes one level at a time, so the company folder must come before the product
  // folder.
  CreateDirectoryA((temp_.path() + "\\Corvane").c_str(), nullptr);
  CreateDirectoryA((temp_.path() + "\\Corvane\\Quillstand").c_str(), nullptr);
  // A hand-written file with config1, config2 and config4, but with neither config3 nor the
  // config5 marker.
  ASSERT_TRUE(WriteWholeFile(File(), "[Profile]\r\nconfig1=00112233445566778899aabbccddeeff\r\nconfig2=" +
                                         Md5Text("000c29abcdef") + "\r\nconfig4=" + Md5Text(hw_.brand) +
                                         "\r\n"));
  CompositionTrace trace;
  const std::string guid = Compose(&trace);
  EXPECT_TRUE(trace.appendProcessorBrand);
  EXPECT_EQ(guid, Md5Text("000c29abcdef" + hw_.brand));
  EXPECT_EQ(FileBytes(), "[Profile]\r\nconfig1=" + guid + "\r\nconfig2=" + Md5Text("000c29abcdef") +
                             "\r\nconfig3=\r\nconfig4=" + Md5Text(hw_.brand) + "\r\nconfig5=1\r\n");
  // Written with the marker, the file now matches: the identifier with the brand stays.
  EXPECT_EQ(Compose(), guid);
}

}  // namespace
