// Method 3's decoding of a storage device descriptor with arbitrary replies and offsets.
//
// Input: the reply's bytes. They are decoded twice: as the probe does it, zero-padded to
// the full 2048-byte reply (the three offsets are bytes 16..27 of the input), and directly
// on a reply of exactly the input's length with each offset folded into that length, so
// that texts reaching the end of the reply are met often. Both replies and every text
// buffer are heap blocks of their exact size, for AddressSanitizer to see any access
// outside them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probes/disk_identify.h"

namespace {

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// A decoded text: printable bytes up to a zero inside the buffer.
void CheckText(const unsigned char* text) {
  const void* zero = std::memchr(text, 0, kDescriptorTextSize);
  if (zero == nullptr) std::abort();
  for (const unsigned char* p = text; p != zero; ++p)
    if (!Printable(*p)) std::abort();
}

void CheckText(const std::string& text) {
  if (text.size() > kDescriptorTextSize - 1) std::abort();
  for (unsigned char c : text)
    if (!Printable(c)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> reply(kDescriptorReplySize, 0);
  std::memcpy(reply.data(), data, size < reply.size() ? size : reply.size());
  std::string serial = "\x01", model = "\x01", firmware = "\x01";
  if (DecodeStorageDescriptor(reply.data(), reply.size(), serial, model, firmware)) {
    CheckText(serial);
    CheckText(model);
    CheckText(firmware);
  } else if (serial != "\x01" || model != "\x01" || firmware != "\x01") {
    std::abort();  // a rejected reply leaves the texts alone
  }

  if (size < 28) return 0;
  std::vector<unsigned char> exact(data, data + size);
  for (size_t field = 16; field < 28; field += 4) {
    uint32_t offset;
    std::memcpy(&offset, data + field, 4);
    const bool flip = (offset >> 31) != 0;
    offset %= static_cast<uint32_t>(size + 1);  // anywhere in the reply, or just past it
    std::vector<unsigned char> text(kDescriptorTextSize, 0);
    DecodeDescriptorText(exact.data(), exact.size(), static_cast<int32_t>(offset), flip, text.data());
    CheckText(text.data());
  }
  return 0;
}
