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
