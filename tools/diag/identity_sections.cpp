// Identity sections of palvex-diag: the component digests, the profile file and the
// identifier that Palvex.dll would obtain, with the match decision that led to it.
// Nothing is created or written unless --write-profile was given: the file is then
// handled exactly as a first library load on this machine handles it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "diag.h"
#include "identity/compose.h"
#include "identity/identity_core.h"
#include "identity/profile.h"

bool g_diagWriteProfile = false;

namespace {

// The probes run once per diagnostic run; every identity section reads the same answers.
const IdentityComponents& Components() {
  static IdentityComponents components;
  static bool gathered = false;
  if (!gathered) {
    GatherIdentityComponents(components);
    gathered = true;
  }
  return components;
}

const char* Shown(const char* digest) { return digest[0] ? digest : "(empty: unavailable)"; }

std::string HexBytes(const unsigned char* bytes, size_t size) {
  std::string text(2 * size + 1, '\0');
  FormatHexText(bytes, size, &text[0]);
  text.resize(2 * size);
  return text;
}

// What OpenIdentityProfile would report, found without creating anything.
int ProbeProfileStatus(const char* path) {
  if (!path[0]) return kProfilePathNotFound;
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return kProfileExisting;
  }
  const DWORD error = GetLastError();
  // A missing file, or missing folders that the library would create.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return kProfileCreated;
  return kProfileCreateFailed;
}

const char* StatusMeaning(int status) {
  switch (status) {
    case kProfileExisting: return "an existing file is opened and judged";
    case kProfileCreated: return "the file is missing: the library creates it";
    case kProfilePathNotFound: return "no usable application-data folder: no file is kept";
    default: return "the file can neither be opened nor created: no file is kept";
  }
}

std::string ReadBytes(const char* path) {
  std::string bytes;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char chunk[4096];
  DWORD got = 0;
  while (bytes.size() < 64 * 1024 && ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got != 0)
    bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

const char* Reason(const ProfileJudgement& j) {
  if (!j.config1Usable) return "config1 is not 32 characters long";
  if (j.available > j.present) return "a component is available now that the profile does not hold";
  if (j.appendProcessorBrand)
    return "profile without config5=1 while the processor is available and the disk is not: not trusted";
  if (!j.candidate) return "the processor value differs, or neither the adapter nor the disk value matches";
  return "the stored identifier still belongs to this machine";
}

void PrintJudgement(const ProfileJudgement& j) {
  std::printf("candidate: %s (processor value matches, and adapter or disk value matches)\n",
              j.candidate ? "yes" : "no");
  std::printf("config1 usable: %s\n", j.config1Usable ? "yes" : "no");
  std::printf("components available now: %d, present in the file: %d\n", j.available, j.present);
  std::printf("AppendProcessorBrand: %s\n", j.appendProcessorBrand ? "true" : "false");
  std::printf("match: %s (%s)\n", j.match ? "yes" : "no", Reason(j));
}

}  // namespace

void PrintDigestSection() {
  PrintHeading("Component digests");
  const IdentityComponents& c = Components();
  std::printf("adapter text: %s\n", FormatAdapterAddress(c.address).c_str());
  std::printf("AdapterDigest: %s\n", c.adapterDigest);
  std::printf("disk available: %s\n", c.diskAvailable ? "yes" : "no");
  if (c.diskAvailable)
    std::printf("disk text: %s\n", EscapeBytes(c.serial + c.model + c.firmware).c_str());
  std::printf("DiskDigest: %s\n", Shown(c.diskDigest));
  std::printf("processor available: %s\n", c.processorAvailable ? "yes" : "no");
  if (c.processorAvailable) std::printf("processor brand: %s\n", EscapeBytes(c.processorBrand).c_str());
  std::printf("ProcessorDigest: %s\n", Shown(c.processorDigest));
}

void PrintProfileSection() {
  PrintHeading("Identity profile");
  char path[kProfilePathSize];
  GetIdentityProfilePath(path);
  std::printf("path: %s\n", path[0] ? path : "(none: no application-data folder, or the path is too long)");
  const int status = ProbeProfileStatus(path);
  std::printf("status: %d (%s)\n", status, StatusMeaning(status));
  if (status != kProfileExisting) return;
  const std::string bytes = ReadBytes(path);
  std::printf("content: %s\n", EscapeBytes(bytes).c_str());
  StoredProfile stored;
  ReadIdentityProfile(path, stored);
  std::printf("config1=%s\nconfig2=%s\nconfig3=%s\nconfig4=%s\nconfig5=%d\n", stored.config1, stored.config2,
              stored.config3, stored.config4, stored.config5);
}

void PrintIdentifierSection() {
  PrintHeading("Machine identifier");
  const IdentityComponents& c = Components();
  unsigned char guid[16] = {};

  if (g_diagWriteProfile) {
    // The library's own composition, profile writing included, with the same probe answers.
    CompositionTrace trace;
    ComposeMachineGuidInto(guid, &trace);
    std::printf("composition run with --write-profile: profile status %d, path %s\n", trace.profileStatus,
                trace.profilePath[0] ? trace.profilePath : "(none)");
    if (trace.matchTried) PrintJudgement(trace.judgement);
    std::printf("identifier: %s\n", trace.storedIdentifierUsed ? "stored one used" : "newly computed");
    std::printf("profile written: %s\n", trace.profileWritten ? "yes" : "no");
    std::printf("MachineIdText: %s\n", HexBytes(guid, 16).c_str());
    return;
  }

  char path[kProfilePathSize];
  GetIdentityProfilePath(path);
  const int status = ProbeProfileStatus(path);
  bool append = false;
  bool stored = false;
  if (status == kProfileExisting) {
    StoredProfile values;
    ReadIdentityProfile(path, values);
    const CurrentIdentity current = {c.adapterDigest, c.diskDigest, c.processorDigest,
                                     true,            c.diskAvailable, c.processorAvailable};
    const ProfileJudgement j = JudgeStoredProfile(values, current);
    PrintJudgement(j);
    append = j.appendProcessorBrand;
    if (j.match) {
      memcpy(guid, j.storedGuid, 16);
      stored = true;
    }
  } else {
    std::printf("no match tried (profile status %d)\n", status);
  }
  if (!stored) {
    ComputeMachineGuid(c, append, guid);
    std::printf("identity text: %s\n", EscapeBytes(BuildIdentityText(c, append)).c_str());
  }
  std::printf("identifier: %s\n", stored ? "stored one used" : "newly computed (MD5 of the identity text)");
  const bool wouldWrite = !stored && status != kProfilePathNotFound && status != kProfileCreateFailed;
  std::printf("profile %s\n", wouldWrite ? "would be written (run with --write-profile to do it)"
                                         : "would not be written");
  std::printf("MachineIdText: %s\n", HexBytes(guid, 16).c_str());
}
