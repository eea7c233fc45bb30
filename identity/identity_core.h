// Byte-level rules of the machine identity: digest texts, the adapter text, the
// identity text, the profile file's content and the rule that decides whether a stored
// identifier still belongs to this machine. No platform calls: the Windows shell
// (compose.cpp, profile.cpp) reads the hardware and the file and hands the bytes here.
#pragma once
#include <cstddef>
#include <string>

// Renders size bytes as 2 * size lowercase hexadecimal digits ("%02x" per byte) followed
// by a terminating zero; text must hold 2 * size + 1 bytes.
void FormatHexText(const unsigned char* bytes, size_t size, char* text);

// MD5 over every byte of text (zero bytes included): the 16 raw bytes into digest and
// their 32-digit rendering into digestText. Both outputs are zero-filled first.
void DigestText(const std::string& text, unsigned char digest[16], char digestText[33]);

// The 6 address bytes as 12 lowercase hexadecimal digits, byte 0 first.
std::string FormatAdapterAddress(const unsigned char address[6]);

// Used when neither adapter probe yields an address.
extern const unsigned char FallbackAdapterAddress[6];

// The processor brand from the 48 bytes of the extended identification leaves
// 0x80000002..0x80000004 (their EAX, EBX, ECX, EDX, little-endian, leaf after leaf): the
// bytes up to the first zero, empty when byte 0 is zero. Returns true when not empty.
bool ProcessorBrandFromLeaves(const unsigned char leaves[48], std::string& brand);

// The hardware as the composition gathered it.
struct IdentityComponents {
  unsigned char address[6] = {};
  bool diskAvailable = false;
  std::string serial, model, firmware;
  bool processorAvailable = false;
  std::string processorBrand;
  // 32 digits and a zero, or the empty text when the component is unavailable.
  char adapterDigest[33] = {};
  char diskDigest[33] = {};
  char processorDigest[33] = {};
};

// Fills the three digest texts from the gathered components (the adapter digest always).
void DigestIdentityComponents(IdentityComponents& components);

// IdentityText: the adapter text, then serial, model and firmware when the disk is
// available, then the processor brand when appendProcessorBrand.
std::string BuildIdentityText(const IdentityComponents& components, bool appendProcessorBrand);

// MD5 of BuildIdentityText: a newly computed machine identifier.
void ComputeMachineGuid(const IdentityComponents& components, bool appendProcessorBrand,
                        unsigned char guid[16]);

// The file text of the identity profile, byte for byte: six lines ended by "\r\n",
// section "[Profile]", config1 (identifier) to config4 (processor digest), config5=1.
std::string BuildProfileText(const unsigned char guid[16], const char* adapterDigest,
                             const char* diskDigest, const char* processorDigest);

// The values read back from a profile file: each text is at most 32 characters and
// zero-terminated (empty when missing); config5 is 0 when missing.
struct StoredProfile {
  char config1[33] = {};
  char config2[33] = {};
  char config3[33] = {};
  char config4[33] = {};
  int config5 = 0;
};

// Whole-text comparison with ASCII letters folded to one case (what the C library's
// case-insensitive comparison does in the "C" locale).
bool EqualIgnoringCase(const char* a, const char* b);

// Converts a stored identifier text (32 characters) into 16 bytes: byte i is scanned
// from characters 2i and 2i+1 as "%x" scans them (leading white space, an optional sign,
// an optional 0x, hexadecimal digits), keeping the low 8 bits; a pair from which nothing
// can be scanned repeats the previous byte (0 before the first pair).
void ParseStoredGuid(const char text[32], unsigned char guid[16]);

// The match rule's inputs of this run: the digests as just computed and which
// components the probes delivered.
struct CurrentIdentity {
  const char* adapterDigest;
  const char* diskDigest;
  const char* processorDigest;
  bool adapterAvailable;
  bool diskAvailable;
  bool processorAvailable;
};

// What the match rule found, step by step (the diagnostic program prints it).
struct ProfileJudgement {
  bool candidate = false;             // processor value matches, and adapter or disk does
  bool config1Usable = false;         // config1 is exactly 32 characters
  bool storedGuidTaken = false;       // storedGuid holds the bytes parsed from config1
  unsigned char storedGuid[16] = {};
  int available = 0;                  // components available now (1..3)
  int present = 0;                    // non-empty config2..config4
  bool appendProcessorBrand = false;  // the untrusted-file rule fired
  bool match = false;                 // use the stored identifier
};

// The match rule. storedGuidTaken is set whenever the candidate holds and config1 is
// usable, even if a later step refuses the match: the caller stores those bytes first
// and the composition overwrites them when the result is false.
ProfileJudgement JudgeStoredProfile(const StoredProfile& stored, const CurrentIdentity& current);
