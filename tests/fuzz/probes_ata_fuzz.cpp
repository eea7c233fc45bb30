// The ATA IDENTIFY conversion with arbitrary IDENTIFY blocks and word ranges.
//
// Input: up to 512 bytes of IDENTIFY data (zero-padded), then optionally four bytes that
// choose a first and a last word (16 bits each, little-endian). The block is a heap block
// of exactly 512 bytes, for AddressSanitizer to see any read outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probes/disk_identify.h"

namespace {

// The text of words first..last before trimming: high byte, then low byte.
std::string Untrimmed(const unsigned char* identify, int first, int last) {
  std::string s;
  for (int w = first; w <= last; ++w) {
    s += static_cast<char>(identify[2 * w + 1]);
    s += static_cast<char>(identify[2 * w]);
  }
  return s;
}

// `text` must be `full` without its trailing blanks.
void CheckTrimmed(const std::string& text, const std::string& full) {
  if (text.size() > full.size() || full.compare(0, text.size(), text) != 0) std::abort();
  if (!text.empty() && text.back() == ' ') std::abort();
  for (size_t i = text.size(); i < full.size(); ++i)
    if (full[i] != ' ') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> identify(kAtaIdentifySize, 0);
  std::memcpy(identify.data(), data, size < identify.size() ? size : identify.size());

  std::string serial, model, firmware;
  SetIdentityFromAta(identify.data(), serial, model, firmware);
  CheckTrimmed(serial, Untrimmed(identify.data(), 10, 19));
  CheckTrimmed(model, Untrimmed(identify.data(), 27, 46));
  CheckTrimmed(firmware, Untrimmed(identify.data(), 23, 26));

  if (size >= kAtaIdentifySize + 4) {
    // Word numbers 0..263: all of 0..255 and a few past the end, which give the empty text.
    const unsigned char* range = data + kAtaIdentifySize;
    const int first = (range[0] | range[1] << 8) % 264;
    const int last = (range[2] | range[3] << 8) % 264;
    const std::string text = AtaWordsToText(identify.data(), first, last);
    if (first > last || last > 255) {
      if (!text.empty()) std::abort();
    } else {
      CheckTrimmed(text, Untrimmed(identify.data(), first, last));
    }
  }
  return 0;
}
