#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "plugin/argument_text.h"

struct IntCase {
  const wchar_t* text;
  int32_t expected;
};

TEST(ArgumentToInt, FollowsTheDecimalWcstolRule) {
  const IntCase cases[] = {
      {L"123", 123},
      {L"", 0},
      {L"abc", 0},
      {L"12abc", 12},
      {L" -7", -7},
      {L"\t\n\v\f\r 42", 42},
      {L"+15", 15},
      {L"0x1A", 0},
      {L"-", 0},
      {L"+", 0},
      {L"- 5", 0},
      {L"--5", 0},
      {L"007", 7},
      {L"2147483647", INT32_MAX},
      {L"2147483648", INT32_MAX},
      {L"99999999999", INT32_MAX},
      {L"-2147483648", INT32_MIN},
      {L"-2147483649", INT32_MIN},
      {L"-99999999999", INT32_MIN},
      {L"1234567890123456789012345678901234567890", INT32_MAX},
      {L"-00000000000000000000000000000000000001", -1},
      {L"5 6", 5},
      {L"\x3000" L"5", 0},  // only the "C" locale's blanks are skipped
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(ArgumentToInt(c.text), c.expected) << "text: '" << std::wstring(c.text).size() << " chars'";
  }
  EXPECT_EQ(ArgumentToInt(nullptr), 0);
}

TEST(CopyArgumentText, CutsLongTextsToNineteenCharacters) {
  wchar_t buffer[21];
  for (wchar_t& c : buffer) c = L'#';
  CopyArgumentText(buffer, 20, L"12345678901234567890123");
  EXPECT_EQ(std::wstring(buffer), L"1234567890123456789");
  EXPECT_EQ(buffer[20], L'#') << "wrote past the buffer";

  CopyArgumentText(buffer, 20, L"1234567890123456789");
  EXPECT_EQ(std::wstring(buffer), L"1234567890123456789");
  CopyArgumentText(buffer, 20, L"");
  EXPECT_EQ(std::wstring(buffer), L"");
  CopyArgumentText(buffer, 20, nullptr);
  EXPECT_EQ(std::wstring(buffer), L"");
}

// ---- Narrow text (ANSI installers) ------------------------------------------------
// Small stand-ins for the system's conversion, each a code page of another shape: the
// plug-in must keep the same 19 characters whatever the bytes per character.
namespace {

size_t g_lastConvertedBytes = 0;

// Single-byte: every byte one character (as in 1252, with 0x80 the euro sign).
size_t SingleByte(const char* bytes, size_t count, wchar_t* out, size_t capacity) {
  g_lastConvertedBytes = count;
  size_t n = 0;
  for (size_t i = 0; i < count && n < capacity; i++) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[n++] = b == 0x80 ? L'\x20AC' : static_cast<wchar_t>(b);
  }
  return n;
}

// Double-byte: a byte from 0x81 leads a two-byte character; a lead byte without its
// second byte gives U+30FB, as a system conversion gives some default character.
size_t DoubleByte(const char* bytes, size_t count, wchar_t* out, size_t capacity) {
  g_lastConvertedBytes = count;
  size_t n = 0;
  for (size_t i = 0; i < count && n < capacity; i++) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x81) {
      out[n++] = static_cast<wchar_t>(b);
    } else if (i + 1 < count) {
      out[n++] = static_cast<wchar_t>(0x4E00 + (b - 0x81) * 256 + static_cast<unsigned char>(bytes[++i]));
    } else {
      out[n++] = L'\x30FB';
    }
  }
  return n;
}

// Four bytes a character once past ASCII (as GB 18030's four-byte sequences).
size_t FourByte(const char* bytes, size_t count, wchar_t* out, size_t capacity) {
  g_lastConvertedBytes = count;
  size_t n = 0;
  for (size_t i = 0; i < count && n < capacity; i++) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out[n++] = static_cast<wchar_t>(b);
    } else {
      out[n++] = static_cast<wchar_t>(0x3400 + (i + 3 < count ? static_cast<unsigned char>(bytes[i + 3]) : 0));
      i += 3;
    }
  }
  return n;
}

size_t Fails(const char*, size_t, wchar_t*, size_t) { return 0; }

std::string Repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; i++) s += piece;
  return s;
}

struct NarrowCase {
  const char* name;
  std::string text;
  NarrowToWideFunction convert;
  std::wstring expected;
};

}  // namespace

TEST(CopyNarrowArgumentText, ConvertsFirstThenCutsToNineteenCharacters) {
  const NarrowCase cases[] = {
      {"ascii", "-12", SingleByte, L"-12"},
      {"empty", "", SingleByte, L""},
      {"code-page bytes", "caf\xE9\x80", SingleByte, L"caf\u00E9\u20AC"},
      {"long ascii cut", "1234567890123456789012345", SingleByte, L"1234567890123456789"},
      {"exactly nineteen", "1234567890123456789", SingleByte, L"1234567890123456789"},
      // Nineteen double-byte characters are 38 bytes: cutting the bytes at 19 would keep
      // nine and a half.
      {"double-byte cut", Repeat("\x82\x41", 25), DoubleByte, std::wstring(19, L'\x4F41')},
      // A two-byte character across byte 19 stays whole.
      {"double-byte across byte 19", "A" + Repeat("\x82\x41", 10), DoubleByte,
       L"A" + std::wstring(10, L'\x4F41')},
      // 19 four-byte characters take 76 bytes: all of them are read.
      {"four-byte cut", Repeat("\x81\x30\x81\x35", 21), FourByte, std::wstring(19, L'\x3435')},
      {"four-byte after ascii", "12" + Repeat("\x81\x30\x81\x36", 20), FourByte,
       L"12" + std::wstring(17, L'\x3436')},
      {"cannot convert", "12", Fails, L""},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    wchar_t buffer[kArgumentChars + 1];
    for (wchar_t& w : buffer) w = L'#';
    CopyNarrowArgumentText(buffer, kArgumentChars, c.text.c_str(), 1024, c.convert);
    EXPECT_TRUE(std::wstring(buffer) == c.expected);
    EXPECT_EQ(buffer[kArgumentChars], L'#') << "wrote past the buffer";
  }
}

TEST(CopyNarrowArgumentText, ReadsNoFurtherThanTheItemOrTheUnitsKept) {
  wchar_t buffer[kArgumentChars];
  // No terminator within the item's string size: the item ends there.
  const char unterminated[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  CopyNarrowArgumentText(buffer, kArgumentChars, unterminated, sizeof unterminated, SingleByte);
  EXPECT_TRUE(std::wstring(buffer) == L"12345678");
  EXPECT_EQ(g_lastConvertedBytes, 8u);

  // A text as long as the installer's whole string: only the bytes that can make up the
  // kept characters are converted.
  const std::string longText(1023, '7');
  CopyNarrowArgumentText(buffer, kArgumentChars, longText.c_str(), 1024, SingleByte);
  EXPECT_TRUE(std::wstring(buffer) == std::wstring(19, L'7'));
  EXPECT_EQ(g_lastConvertedBytes, 19 * kMaxBytesPerUnit);

  // Nothing to read: the buffer is emptied and the conversion not called.
  g_lastConvertedBytes = 999;
  buffer[0] = L'x';
  CopyNarrowArgumentText(buffer, kArgumentChars, nullptr, 1024, SingleByte);
  EXPECT_EQ(buffer[0], 0);
  buffer[0] = L'x';
  CopyNarrowArgumentText(buffer, kArgumentChars, "12", 0, SingleByte);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(g_lastConvertedBytes, 999u);
  CopyNarrowArgumentText(buffer, 0, "12", 1024, SingleByte);  // no room at all: untouched
  EXPECT_EQ(g_lastConvertedBytes, 999u);
}

// The installer's narrow text and a Unicode installer's text for the same characters give
// the same argument, so the same values and reports.
TEST(CopyNarrowArgumentText, MatchesTheWideCopy) {
  const char* const texts[] = {"0", " -7", "12ab", "99999999999", "+3", "1234567890123456789012345"};
  for (const char* text : texts) {
    std::wstring wide(text, text + std::string(text).size());
    wchar_t fromWide[kArgumentChars];
    wchar_t fromNarrow[kArgumentChars];
    CopyArgumentText(fromWide, kArgumentChars, wide.c_str());
    CopyNarrowArgumentText(fromNarrow, kArgumentChars, text, 1024, SingleByte);
    EXPECT_TRUE(std::wstring(fromWide) == std::wstring(fromNarrow)) << text;
    EXPECT_EQ(ArgumentToInt(fromWide), ArgumentToInt(fromNarrow)) << text;
  }
}
