// The ANSI installers' side of plugin/argument_text.h. An object of its own, so that the
// Unicode builds of the plug-in, which never call it, link exactly what they linked before.
#include "plugin/argument_text.h"

void CopyNarrowArgumentText(wchar_t* buffer, size_t capacity, const char* text, size_t textBytes,
                            NarrowToWideFunction convert) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = 0;
  if (text == nullptr || convert == nullptr) return;
  if (capacity > kArgumentChars) capacity = kArgumentChars;
  // Enough bytes for the units kept, whatever the code page; a character cut at the end of
  // this window turns into units after them, which the cut below drops.
  const size_t window = (capacity - 1) * kMaxBytesPerUnit;
  size_t count = 0;
  while (count < window && count < textBytes && text[count] != 0) count++;
  if (count == 0) return;
  wchar_t wide[(kArgumentChars - 1) * kMaxBytesPerUnit + 1];
  size_t units = convert(text, count, wide, count);
  if (units > count) units = 0;  // more units than bytes: not a conversion to trust
  wide[units] = 0;
  CopyArgumentText(buffer, capacity, wide);
}
