#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "identity/identity_core.h"
#include "identity/md5.h"

namespace {

std::string Hex(const unsigned char digest[16]) {
  char text[33];
  FormatHexText(digest, 16, text);
  return text;
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[16];
  Md5(data.data(), data.size(), digest);
  return Hex(digest);
}

struct Md5Case {
  std::string input;
  const char* expected;
};

// The RFC 1321 suite, inputs with zero bytes, and lengths on both sides of the padding
// boundaries: 55 bytes still fit the length in the same block, 56 need a second one.
std::vector<Md5Case> Md5Cases() {
  return {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      {std::string(64, '\0'), "3b5d3c7d207e37dceeedd301e35e2e58"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
}

TEST(Md5, KnownDigests) {
  for (const Md5Case& c : Md5Cases())
    EXPECT_EQ(Md5Hex(c.input), c.expected) << "input of " << c.input.size() << " bytes";
}

// Feeding the same bytes in uneven pieces crosses the block buffer at every offset.
TEST(Md5, PiecewiseUpdateEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 3 * 256; ++i) data += static_cast<char>(i & 0xff);
  for (size_t piece = 1; piece <= 70; ++piece) {
    Md5Context context;
    Md5Init(context);
    for (size_t at = 0; at < data.size(); at += piece)
      Md5Update(context, data.data() + at, std::min(piece, data.size() - at));
    unsigned char digest[16];
    Md5Final(context, digest);
    EXPECT_EQ(Hex(digest), "e6899eaaf06fd702f3ed3f988eb19362") << "pieces of " << piece;
  }
}

TEST(DigestText, RawBytesAndLowercaseText) {
  unsigned char digest[16];
  char text[33];
  memset(digest, 0xcc, sizeof digest);
  memset(text, 'X', sizeof text);
  DigestText(std::string("a\0b", 3), digest, text);
  EXPECT_STREQ(text, "70350f6027bce3713f6b76473084309b");
  EXPECT_EQ(digest[0], 0x70);
  EXPECT_EQ(digest[15], 0x9b);
  EXPECT_EQ(text[32], '\0');
}

}  // namespace
