// The identity profile file: %APPDATA%\Corvane\Quillstand\Mervlotan.db, a six-line
// initialisation file holding the machine identifier and the component digests it was
// composed from. Opened, judged and rewritten by the composition (compose.cpp).
#pragma once
#include <windows.h>

#include "identity/identity_core.h"

// ProfileStatus values (the platform's error codes of the same number).
enum : int {
  kProfileCreated = 0,                        // the file was missing and is now created
  kProfilePathNotFound = ERROR_PATH_NOT_FOUND,  // 3: no folder, or a folder level failed
  kProfileExisting = ERROR_FILE_EXISTS,       // 80: an existing file was opened
  kProfileCreateFailed = ERROR_CREATE_FAILED,  // 1631: neither opened nor created
};

// Size of the path buffers, a maximum path and its terminating zero.
const size_t kProfilePathSize = 261;

// The platform's folder services used to place the file. Tests replace entries to give
// an application-data folder of their choosing or a refused folder creation.
struct IdentityProfileSeam {
  HRESULT(WINAPI* getFolderPath)(HWND window, int folder, HANDLE token, DWORD flags, LPSTR path);
  BOOL(WINAPI* createDirectory)(LPCSTR path, LPSECURITY_ATTRIBUTES security);
};
extern IdentityProfileSeam g_identityProfileSeam;
extern const IdentityProfileSeam kRealIdentityProfileSeam;

// Builds the file's full path into path (kProfilePathSize bytes) without creating
// anything. Returns false, leaving path empty, when there is no application-data
// folder or the full path would not fit the buffer.
bool GetIdentityProfilePath(char* path);

// Finds the folder, creates both folder levels and opens or creates the file for
// reading and writing with read and write sharing. status receives a ProfileStatus;
// path (kProfilePathSize bytes) receives the full path when a handle is returned and is
// empty otherwise. Returns the handle or INVALID_HANDLE_VALUE.
HANDLE OpenIdentityProfile(int& status, char* path);

// Reads config1..config5 of section "Profile" with the private-profile functions.
void ReadIdentityProfile(const char* path, StoredProfile& stored);

// Reads the file at path and applies the match rule to the digests of this run. When the
// stored identifier is a candidate its bytes are written to machineGuid (16 bytes);
// appendProcessorBrand is only ever set to true. Returns true when the stored
// identifier is to be used. judgement, when given, receives the rule's steps.
bool MatchIdentityProfile(const char* path, const char* adapterDigest, const char* diskDigest,
                          const char* processorDigest, bool adapterAvailable, bool diskAvailable,
                          bool processorAvailable, bool& appendProcessorBrand,
                          unsigned char* machineGuid, ProfileJudgement* judgement = nullptr);

// Replaces the file's content with the six lines for machineGuid and the three digests.
// The caller keeps the handle and closes it; when the file cannot be cut through it, the
// file is reopened by path for the write.
void WriteIdentityProfile(HANDLE file, const char* path, const char* adapterDigest,
                          const char* diskDigest, const char* processorDigest,
                          const unsigned char* machineGuid);
