#include "identity/identity_core.h"

#include <cstring>

#include "identity/md5.h"

const unsigned char FallbackAdapterAddress[6] = {0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f};

void FormatHexText(const unsigned char* bytes, size_t size, char* text) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  text[2 * size] = 0;
}

void DigestText(const std::string& text, unsigned char digest[16], char digestText[33]) {
  memset(digest, 0, 16);
  memset(digestText, 0, 33);
  Md5(text.data(), text.size(), digest);
  FormatHexText(digest, 16, digestText);
}

std::string FormatAdapterAddress(const unsigned char address[6]) {
  char text[13];
  FormatHexText(address, 6, text);
  return std::string(text, 12);
}

bool ProcessorBrandFromLeaves(const unsigned char leaves[48], std::string& brand) {
  brand.clear();
  // Room for 48 bytes and a zero that is always there, so the text ends by byte 48.
  unsigned char buffer[49] = {};
  memcpy(buffer, leaves, 48);
  if (buffer[0] != 0) brand.assign(reinterpret_cast<const char*>(buffer));
  return !brand.empty();
}

void DigestIdentityComponents(IdentityComponents& c) {
  unsigned char digest[16];
  DigestText(FormatAdapterAddress(c.address), digest, c.adapterDigest);
  memset(c.diskDigest, 0, sizeof c.diskDigest);
  memset(c.processorDigest, 0, sizeof c.processorDigest);
  if (c.diskAvailable) DigestText(c.serial + c.model + c.firmware, digest, c.diskDigest);
  if (c.processorAvailable) DigestText(c.processorBrand, digest, c.processorDigest);
}

std::string BuildIdentityText(const IdentityComponents& c, bool appendProcessorBrand) {
  std::string text = FormatAdapterAddress(c.address);
  if (c.diskAvailable) {
    text += c.serial;
    text += c.model;
    text += c.firmware;
  }
  if (appendProcessorBrand) text += c.processorBrand;
  return text;
}

void ComputeMachineGuid(const IdentityComponents& c, bool appendProcessorBrand,
                        unsigned char guid[16]) {
  const std::string text = BuildIdentityText(c, appendProcessorBrand);
  Md5(text.data(), text.size(), guid);
}

std::string BuildProfileText(const unsigned char guid[16], const char* adapterDigest,
                             const char* diskDigest, const char* processorDigest) {
  char guidText[33];
  FormatHexText(guid, 16, guidText);
  std::string text;
  text.reserve(190);
  text += "[Profile]\r\n";
  text += "config1=";
  text += guidText;
  text += "\r\nconfig2=";
  text += adapterDigest;
  text += "\r\nconfig3=";
  text += diskDigest;
  text += "\r\nconfig4=";
  text += processorDigest;
  text += "\r\nconfig5=1\r\n";
  return text;
}

namespace {

inline unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool IsBlank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = FoldCase(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%x" over a text of exactly two characters. Returns false on a matching failure: no
// digit after the optional blanks, sign and "0x" prefix ("0x" alone is a failure, as
// the C library reads it: the prefix is consumed and no digit follows).
bool ScanHexPair(const char pair[2], unsigned int& value) {
  size_t i = 0;
  while (i < 2 && IsBlank(static_cast<unsigned char>(pair[i]))) ++i;
  bool negative = false;
  if (i < 2 && (pair[i] == '+' || pair[i] == '-')) {
    negative = pair[i] == '-';
    ++i;
  }
  if (i + 1 < 2 && pair[i] == '0' && FoldCase(static_cast<unsigned char>(pair[i + 1])) == 'x')
    return false;  // "0x" fills the pair and leaves no digit
  unsigned int scanned = 0;
  bool any = false;
  for (; i < 2; ++i) {
    const int digit = HexValue(static_cast<unsigned char>(pair[i]));
    if (digit < 0) break;
    scanned = scanned * 16 + static_cast<unsigned int>(digit);
    any = true;
  }
  if (!any) return false;
  value = negative ? 0u - scanned : scanned;
  return true;
}

bool IsEmpty(const char* text) { return text[0] == 0; }

}  // namespace

bool EqualIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char x = FoldCase(static_cast<unsigned char>(*a));
    const unsigned char y = FoldCase(static_cast<unsigned char>(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void ParseStoredGuid(const char text[32], unsigned char guid[16]) {
  unsigned int value = 0;
  for (int i = 0; i < 16; ++i) {
    ScanHexPair(text + 2 * i, value);
    guid[i] = static_cast<unsigned char>(value & 0xff);
  }
}

ProfileJudgement JudgeStoredProfile(const StoredProfile& stored, const CurrentIdentity& current) {
  ProfileJudgement j;
  j.candidate = EqualIgnoringCase(stored.config4, current.processorDigest) &&
                (EqualIgnoringCase(stored.config2, current.adapterDigest) ||
                 EqualIgnoringCase(stored.config3, current.diskDigest));
  // The counts decide nothing before config1 is found usable; they are taken here so
  // that a report of the judgement always shows them.
  j.available = int(current.adapterAvailable) + int(current.diskAvailable) +
                int(current.processorAvailable);
  j.present = int(!IsEmpty(stored.config2)) + int(!IsEmpty(stored.config3)) +
              int(!IsEmpty(stored.config4));

  j.config1Usable = strlen(stored.config1) == 32;
  if (!j.config1Usable) return j;

  if (j.candidate) {
    ParseStoredGuid(stored.config1, j.storedGuid);
    j.storedGuidTaken = true;
  }
  if (j.available > j.present) return j;  // something new appeared: not this profile

  // A file without the written marker (config5) is not trusted when the processor is
  // the only strong component left: a new identifier is computed with its brand.
  if (stored.config5 == 0 && current.processorAvailable &&
      !(!IsEmpty(stored.config2) && !IsEmpty(stored.config3)) && j.available != 3 &&
      j.available >= j.present) {
    j.appendProcessorBrand = true;
    return j;
  }
  j.match = j.candidate;
  return j;
}
