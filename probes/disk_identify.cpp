// Request bytes, acceptance tests and text conversions of the disk identity probe.
#include "probes/disk_identify.h"

#include <cstring>
#include <utility>

namespace {

// Character classes by byte value, as the "C" locale has them; bytes 0x80-0xFF are in no
// class. Written out rather than taken from <cctype> so that neither the locale nor the
// signedness of char can change them.
bool IsPrintable(unsigned c) { return c >= 0x20 && c <= 0x7E; }
bool IsWhite(unsigned c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
bool IsLetterOrDigit(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
}
int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void PutU32(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
  at[2] = static_cast<unsigned char>(v >> 16);
  at[3] = static_cast<unsigned char>(v >> 24);
}
uint32_t GetU32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

constexpr size_t kCommandRegOffset =
    offsetof(DiskSendCmdInParams, driveRegs) + offsetof(DiskIdeRegs, commandReg);

// Fills the SENDCMDINPARAMS at `request` as methods 1 and 2 send it. Bytes not named stay
// as the caller zero-filled them.
void FillIdentifyRegisters(unsigned char* request, uint8_t driveHead, uint8_t command, int drive) {
  const size_t regs = offsetof(DiskSendCmdInParams, driveRegs);
  PutU32(request + offsetof(DiskSendCmdInParams, bufferSize), kAtaIdentifySize);
  request[regs + offsetof(DiskIdeRegs, featuresReg)] = 0;
  request[regs + offsetof(DiskIdeRegs, sectorCountReg)] = 1;
  request[regs + offsetof(DiskIdeRegs, cylLowReg)] = 0;
  request[regs + offsetof(DiskIdeRegs, cylHighReg)] = 0;
  request[regs + offsetof(DiskIdeRegs, driveHeadReg)] = driveHead;
  request[regs + offsetof(DiskIdeRegs, commandReg)] = command;
  request[offsetof(DiskSendCmdInParams, driveNumber)] = static_cast<uint8_t>(drive);
}

}  // namespace

// ---- Method 1 -------------------------------------------------------------------------

uint8_t SmartIdentifyCommand(uint8_t ideDeviceMap, int device) {
  // The map has 8 bits, so only devices 0..3 can have their packet bit (4..7) set.
  if (device >= 0 && device < 4 && (ideDeviceMap >> (device + 4)) & 1) return kAtaIdentifyPacketDevice;
  return kAtaIdentifyDevice;
}

void BuildSmartIdentifyRequest(unsigned char* request, int device, uint8_t command) {
  // Master (0xA0) for an even device number, slave (0xB0) for an odd one.
  FillIdentifyRegisters(request, (device & 1) ? 0xB0 : 0xA0, command, device);
}

bool SmartReplyAccepted(const unsigned char* reply) {
  return GetU32(reply + offsetof(DiskSendCmdOutParams, bufferSize)) > 46;
}

// ---- Method 2 -------------------------------------------------------------------------

void BuildMiniportIdentifyRequest(unsigned char* buffer, int drive) {
  PutU32(buffer + offsetof(DiskSrbIoControl, headerLength), sizeof(DiskSrbIoControl));
  std::memcpy(buffer + offsetof(DiskSrbIoControl, signature), "SCSIDISK", 8);
  PutU32(buffer + offsetof(DiskSrbIoControl, timeout), 10000);
  PutU32(buffer + offsetof(DiskSrbIoControl, controlCode), kIoctlScsiMiniportIdentify);
  PutU32(buffer + offsetof(DiskSrbIoControl, returnCode), 0);
  PutU32(buffer + offsetof(DiskSrbIoControl, length), sizeof(DiskSendCmdOutParams) + kAtaIdentifySize);
  unsigned char* request = buffer + sizeof(DiskSrbIoControl);
  request[kCommandRegOffset] = kAtaIdentifyDevice;
  request[offsetof(DiskSendCmdInParams, driveNumber)] = static_cast<uint8_t>(drive);
}

bool MiniportReplyAccepted(const unsigned char* buffer) {
  return buffer[kMiniportIdentifyOffset + 54] != 0;
}

// ---- Method 4 -------------------------------------------------------------------------

void BuildSmartCommandOnlyRequest(unsigned char* buffer) {
  buffer[kCommandRegOffset] = kAtaIdentifyDevice;
}

// ---- Texts ----------------------------------------------------------------------------

std::string AtaWordsToText(const unsigned char* identify, int firstWord, int lastWord) {
  std::string text;
  if (firstWord < 0 || lastWord > 255 || firstWord > lastWord) return text;
  text.reserve(2 * static_cast<size_t>(lastWord - firstWord + 1));
  for (int w = firstWord; w <= lastWord; ++w) {
    text.push_back(static_cast<char>(identify[2 * w + 1]));
    text.push_back(static_cast<char>(identify[2 * w]));
  }
  // Only trailing blanks go: leading blanks stay, and a trailing zero byte stops the trim.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void SetIdentityFromAta(const unsigned char* identify, std::string& serial, std::string& model,
                        std::string& firmware) {
  serial = AtaWordsToText(identify, 10, 19);
  model = AtaWordsToText(identify, 27, 46);
  firmware = AtaWordsToText(identify, 23, 26);
}

// The decoder works in place on the caller's zero-filled buffer and writes only the bytes
// each step names, so that bytes left behind a text's terminating zero by an earlier step
// stay there: method 3's acceptance test reads byte 19 of the serial buffer whatever the
// text's length.
//
// The offsets come from the device, so the source is bounded by the reply: decoding reads
// only inside the `replySize` bytes of the reply and writes only inside the 256 bytes of
// `text`. An offset at or past the end of the reply, or a source without its terminating
// zero inside the reply, gives the empty text. A text longer than 255 bytes is cut to 255:
// it is decoded from its whole source exactly as a shorter one (so that the choice between
// hexadecimal and raw copy still depends on every source byte), but writes to positions
// past the buffer are dropped and the terminating zero is put at position 255, before the
// flip and the trim.
void DecodeDescriptorText(const unsigned char* reply, size_t replySize, int32_t offset, bool flip,
                          unsigned char* text) {
  if (offset <= 0 || static_cast<uint32_t>(offset) >= replySize) {
    text[0] = 0;
    return;
  }
  const unsigned char* source = reply + offset;
  const void* end = std::memchr(source, 0, replySize - static_cast<size_t>(offset));
  if (end == nullptr) {
    text[0] = 0;
    return;
  }
  const size_t sourceLength = static_cast<size_t>(static_cast<const unsigned char*>(end) - source);

  auto put = [text](size_t position, unsigned char value) {
    if (position < kDescriptorTextSize) text[position] = value;
  };

  // Hexadecimal attempt: two digits per byte, white space read as '0'. `current` mirrors
  // the byte at position k, which may lie past the buffer for a long source.
  size_t k = 0;
  int digits = 0;
  unsigned char current = text[0];
  bool hexadecimal = true;
  for (size_t i = 0; i < sourceLength; ++i) {
    unsigned char c = Lower(source[i]);
    if (IsWhite(c)) c = '0';
    current = static_cast<unsigned char>(current * 16);
    ++digits;
    const int value = HexDigitValue(c);
    if (value >= 0) current = static_cast<unsigned char>(current + value);
    put(k, current);
    if (value < 0) {
      hexadecimal = false;
      break;
    }
    if (digits == 2) {
      if (current != 0 && !IsPrintable(current)) {
        hexadecimal = false;
        break;
      }
      ++k;
      digits = 0;
      current = 0;
      put(k, 0);
    }
  }

  size_t length;  // bytes the text was given, decoded zero bytes included
  if (hexadecimal) {
    put(k, 0);  // drops a pending single digit
    length = k;
  } else {
    // Raw copy of printable bytes; any other byte makes the text empty, with the bytes
    // already copied left behind its new terminator.
    size_t i = 0;
    while (i < sourceLength && IsPrintable(source[i])) {
      put(i, source[i]);
      ++i;
    }
    if (i < sourceLength) {
      text[0] = 0;
      length = 0;
    } else {
      put(i, 0);
      length = i;
    }
  }

  if (length > kDescriptorTextSize - 1) {
    length = kDescriptorTextSize - 1;
    text[length] = 0;
  }

  // Byte pairs exchanged; for an odd length the last byte trades places with the
  // terminating zero (length <= 255, so that zero is inside the buffer).
  if (flip) {
    for (size_t p = 0; p < length; p += 2) std::swap(text[p], text[p + 1]);
  }

  // Trim white space at both ends of the text before the first zero byte; a text of
  // blanks only stays as it is.
  if (text[0] != 0) {
    const void* zero = std::memchr(text, 0, kDescriptorTextSize);
    const size_t textLength =
        zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - text) : kDescriptorTextSize;
    size_t first = 0;
    while (first < textLength && IsWhite(text[first])) ++first;
    if (first < textLength) {
      size_t last = textLength - 1;
      while (IsWhite(text[last])) --last;
      const size_t kept = last - first + 1;
      std::memmove(text, text + first, kept);
      if (kept < kDescriptorTextSize) text[kept] = 0;
    }
  }
}

bool DecodeStorageDescriptor(const unsigned char* reply, size_t replySize, std::string& serial,
                             std::string& model, std::string& firmware) {
  if (replySize < offsetof(DiskStorageDeviceDescriptor, rawDeviceProperties)) return false;
  auto offsetAt = [reply](size_t field) { return static_cast<int32_t>(GetU32(reply + field)); };

  unsigned char serialText[kDescriptorTextSize] = {};
  unsigned char modelText[kDescriptorTextSize] = {};
  unsigned char firmwareText[kDescriptorTextSize] = {};
  // The vendor is not part of the identity: VendorIdOffset is not read.
  DecodeDescriptorText(reply, replySize, offsetAt(offsetof(DiskStorageDeviceDescriptor, productIdOffset)),
                       false, modelText);
  DecodeDescriptorText(reply, replySize,
                       offsetAt(offsetof(DiskStorageDeviceDescriptor, productRevisionOffset)), false,
                       firmwareText);
  DecodeDescriptorText(reply, replySize,
                       offsetAt(offsetof(DiskStorageDeviceDescriptor, serialNumberOffset)), true,
                       serialText);

  // Bytes 0 and 19 are read as decoding left them, whatever the text's length.
  if (!IsLetterOrDigit(serialText[0]) && !IsLetterOrDigit(serialText[19])) return false;

  auto take = [](const unsigned char* text) {
    const void* zero = std::memchr(text, 0, kDescriptorTextSize);
    const size_t n = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - text)
                          : kDescriptorTextSize;
    return std::string(reinterpret_cast<const char*>(text), n);
  };
  serial = take(serialText);
  model = take(modelText);
  firmware = take(firmwareText);
  return true;
}
