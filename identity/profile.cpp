/*
 * Finds the profile folder, creates it level by level, and opens, reads and rewrites the identity
 * profile file inside it. Folder lookup and directory creation go through g_identityProfileSeam,
 * so tests can replace them; file access calls the platform directly. The handle from
 * OpenIdentityProfile stays with the caller while MatchIdentityProfile reads the values by path
 * and passes them to JudgeStoredProfile. WriteIdentityProfile then empties the file and writes the
 * text from BuildProfileText.
 */
#include "identity/profile.h"

#include <shlobj.h>

#include <cstring>
#include <string>

const IdentityProfileSeam kRealIdentityProfileSeam = {SHGetFolderPathA, CreateDirectoryA};
IdentityProfileSeam g_identityProfileSeam = kRealIdentityProfileSeam;

namespace {

const char kCompanyFolder[] = "\\Corvane";
const char kProductFolder[] = "\\Quillstand";
const char kFileName[] = "\\Mervlotan.db";
const char kSection[] = "Profile";

// The application-data folder into folder (kProfilePathSize bytes); false when the
// platform has none or the full file path below it would not fit a path buffer.
bool GetProfileFolder(char* folder) {
  memset(folder, 0, kProfilePathSize);
  // CSIDL_FLAG_CREATE asks the shell to create the application-data folder when it is missing.
  if (FAILED(g_identityProfileSeam.getFolderPath(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE,
                                                 nullptr, SHGFP_TYPE_CURRENT, folder)))
    return false;
  // Guarantees a terminating zero before strlen reads the buffer.
  folder[kProfilePathSize - 1] = 0;
  // The names below the folder are appended in the same buffer; a folder that leaves no
  // room for all three is treated as no folder at all, before anything is created.
  const size_t names = strlen(kCompanyFolder) + strlen(kProductFolder) + strlen(kFileName);
  // Strict less-than keeps one byte for the zero: a folder of length L fits when L plus the names
  // is at most 260.
  return strlen(folder) + names < kProfilePathSize;
}

bool CreateFolderLevel(const char* path) {
  if (g_identityProfileSeam.createDirectory(path, nullptr)) return true;
  const DWORD error = GetLastError();
  // An existing level is accepted, and so is a denied creation; in both cases opening the file
  // decides the outcome.
  return error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED;
}

HANDLE OpenProfileFile(const char* path, DWORD disposition) {
  // Read and write sharing lets other processes open the file while this handle is held.
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void ReadValue(const char* path, const char* key, char value[33]) {
  memset(value, 0, 33);
  // A missing key gives the empty default, and the 33-byte limit keeps at most 32 characters.
  GetPrivateProfileStringA(kSection, key, "", value, 33, path);
}

}  // namespace

bool GetIdentityProfilePath(char* path) {
  if (!GetProfileFolder(path)) {
    memset(path, 0, kProfilePathSize);
    return false;
  }
  strcat(path, kCompanyFolder);
  strcat(path, kProductFolder);
  strcat(path, kFileName);
  return true;
}

HANDLE OpenIdentityProfile(int& status, char* path) {
  // Only the branch that creates the file keeps this status.
  status = kProfileCreated;
  // Stays empty unless a handle is returned.
  memset(path, 0, kProfilePathSize);

  char work[kProfilePathSize];
  if (!GetProfileFolder(work)) {
    status = kProfilePathNotFound;
    return INVALID_HANDLE_VALUE;
  }
  strcat(work, kCompanyFolder);
  if (!CreateFolderLevel(work)) {
    status = kProfilePathNotFound;
    return INVALID_HANDLE_VALUE;
  }
  strcat(work, kProductFolder);
  if (!CreateFolderLevel(work)) {
    status = kProfilePathNotFound;
    return INVALID_HANDLE_VALUE;
  }
  strcat(work, kFileName);

  // The existing file is opened first so its content survives for matching.
  HANDLE file = OpenProfileFile(work, OPEN_EXISTING);
  if (file != INVALID_HANDLE_VALUE) {
    status = kProfileExisting;
    memcpy(path, work, kProfilePathSize);
    return file;
  }
  // Creation is tried only when the file is missing; a sharing or access error ends in
  // kProfileCreateFailed.
  if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    file = OpenProfileFile(work, CREATE_ALWAYS);
    if (file != INVALID_HANDLE_VALUE) {
      memcpy(path, work, kProfilePathSize);
      return file;
    }
  }
  status = kProfileCreateFailed;
  return INVALID_HANDLE_VALUE;
}

void ReadIdentityProfile(const char* path, StoredProfile& stored) {
  ReadValue(path, "config1", stored.config1);
  ReadValue(path, "config2", stored.config2);
  ReadValue(path, "config3", stored.config3);
  ReadValue(path, "config4", stored.config4);
  // Gives 0 when the key is missing, which the match rule treats as a file without the written
  // marker.
  stored.config5 = static_cast<int>(GetPrivateProfileIntA(kSection, "config5", 0, path));
}

bool MatchIdentityProfile(const char* path, const char* adapterDigest, const char* diskDigest,
                          const char* processorDigest, bool adapterAvailable, bool diskAvailable,
                          bool processorAvailable, bool& appendProcessorBrand,
                          unsigned char* machineGuid, ProfileJudgement* judgement) {
  StoredProfile stored;
  ReadIdentityProfile(path, stored);
  const CurrentIdentity current = {adapterDigest,    diskDigest,    processorDigest,
                                   adapterAvailable, diskAvailable, processorAvailable};
  const ProfileJudgement j = JudgeStoredProfile(stored, current);
  // The bytes are copied even when match is false; the composition then overwrites them with a
  // computed identifier.
  if (j.storedGuidTaken) memcpy(machineGuid, j.storedGuid, 16);
  if (j.appendProcessorBrand) appendProcessorBrand = true;
  if (judgement) *judgement = j;
  return j.match;
}

void WriteIdentityProfile(HANDLE file, const char* path, const char* adapterDigest,
                          const char* diskDigest, const char* processorDigest,
                          const unsigned char* machineGuid) {
  // Empties the file through the caller's handle, so the write starts at offset 0.
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) SetEndOfFile(file);

  // A file that could not be cut through the caller's handle is recreated by path.
  HANDLE reopened = INVALID_HANDLE_VALUE;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  // A size above zero means the file was not emptied, so CREATE_ALWAYS reopens it empty by path.
  if (low != 0 || high != 0) {
    reopened = OpenProfileFile(path, CREATE_ALWAYS);
    // Nothing is written when the file can be neither emptied nor reopened.
    if (reopened == INVALID_HANDLE_VALUE) return;
    file = reopened;
  }

  const std::string text = BuildProfileText(machineGuid, adapterDigest, diskDigest, processorDigest);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);

  // Only the handle opened here is closed; the caller still owns file.
  if (reopened != INVALID_HANDLE_VALUE) CloseHandle(reopened);
}
