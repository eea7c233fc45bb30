// Turning the installer's argument texts into report values (portable, no Windows calls).
#pragma once
#include <cstddef>
#include <cstdint>

// An argument buffer: 19 characters and the terminator.
const size_t kArgumentChars = 20;

// Converts an argument text to a 32-bit signed integer the way wcstol does in base 10
// in the default locale: leading white space skipped, one optional sign, decimal digits
// up to the first other character; no digits gives 0; out of range saturates to
// INT32_MAX or INT32_MIN. A null text gives 0.
int32_t ArgumentToInt(const wchar_t* text);

// Copies a popped stack text into an argument buffer of `capacity` characters
// (terminator included): at most capacity-1 characters, always terminated. A longer text
// is cut to fit; the caller still pops and frees the item.
void CopyArgumentText(wchar_t* buffer, size_t capacity, const wchar_t* text);

// Converts `count` bytes of narrow text to UTF-16 into `out`, which has room for
// `capacity` units (no terminator is written); returns the number of units written, 0 when
// the bytes cannot be converted. ANSI installers hand over text in their code page; the
// plug-in converts it with the system's conversion for that code page.
typedef size_t (*NarrowToWideFunction)(const char* bytes, size_t count, wchar_t* out, size_t capacity);

// The most bytes that make up one UTF-16 unit in any code page an installer can run with:
// four in GB 18030, three in UTF-8, two in the double-byte code pages. Every byte gives
// at most one unit.
const size_t kMaxBytesPerUnit = 4;

// Copies a popped narrow stack text (an ANSI installer's item) into an argument buffer of
// `capacity` characters, at most kArgumentChars: the text is converted first and then cut
// like CopyArgumentText, so the buffer holds what a Unicode installer's item with the same
// text gives, and a character of several bytes is never split. Reads up to the terminator,
// at most `textBytes` bytes (the installer's string size) and at most the
// (capacity-1)*kMaxBytesPerUnit bytes that can make up the units kept. A text that cannot be
// converted gives an empty buffer.
void CopyNarrowArgumentText(wchar_t* buffer, size_t capacity, const char* text, size_t textBytes,
                            NarrowToWideFunction convert);
