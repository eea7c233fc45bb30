// Turning the installer's argument texts into report values (portable, no Windows calls).
#pragma once
#include <cstddef>
#include <cstdint>

// Converts an argument text to a 32-bit signed integer the way wcstol does in base 10
// in the default locale: leading white space skipped, one optional sign, decimal digits
// up to the first other character; no digits gives 0; out of range saturates to
// INT32_MAX or INT32_MIN. A null text gives 0.
int32_t ArgumentToInt(const wchar_t* text);

// Copies a popped stack text into an argument buffer of `capacity` characters
// (terminator included): at most capacity-1 characters, always terminated. A longer text
// is cut to fit; the caller still pops and frees the item.
void CopyArgumentText(wchar_t* buffer, size_t capacity, const wchar_t* text);
