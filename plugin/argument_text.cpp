#include "plugin/argument_text.h"

// White space as the "C" locale classifies it: blank, tab, line feed, vertical tab,
// form feed, carriage return.
static bool IsCSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

int32_t ArgumentToInt(const wchar_t* text) {
  if (text == nullptr) return 0;
  const wchar_t* p = text;
  while (IsCSpace(*p)) p++;
  bool negative = false;
  if (*p == L'+' || *p == L'-') {
    negative = (*p == L'-');
    p++;
  }
  // Accumulate the magnitude in 64 bits and stop growing once it is past the 32-bit
  // range, so a text of any length neither overflows nor loses the saturation.
  const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
  int64_t magnitude = 0;
  bool anyDigit = false;
  for (; *p >= L'0' && *p <= L'9'; p++) {
    anyDigit = true;
    if (magnitude <= limit) magnitude = magnitude * 10 + (*p - L'0');
  }
  if (!anyDigit) return 0;
  if (magnitude > limit) magnitude = limit;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void CopyArgumentText(wchar_t* buffer, size_t capacity, const wchar_t* text) {
  if (buffer == nullptr || capacity == 0) return;
  size_t i = 0;
  if (text != nullptr) {
    for (; i + 1 < capacity && text[i] != 0; i++) buffer[i] = text[i];
  }
  buffer[i] = 0;
}
