/*
 * Implements the helpers the identity tests share: throwaway folders removed with their content,
 * whole-file reads and writes, an override of the profile seam's folder lookup, and fake probes
 * that answer from a FakeHardware. The seam and the probe table hold plain function pointers, so
 * the override and the fakes reach their data through static members, and only one folder and one
 * hardware are in force at a time. Each object replaces the seam or the probe table on
 * construction and puts the real one back on destruction. That restore also ends any override made
 * before it.
 */
#include "identity_fixture.h"

#include <cstring>

#include "identity/identity_core.h"
#include "identity/md5.h"

namespace identity_test {

// Process id, tick count and a counter keep names apart across processes and within one process;
// GetTempPathA ends the base with a backslash, so the name follows it directly.
TempFolder::TempFolder() {
  char base[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, base);
  static LONG counter = 0;
  char name[MAX_PATH + 64];
  wsprintfA(name, "%spalvex-identity-%lu-%lu-%ld", base, GetCurrentProcessId(), GetTickCount(),
            InterlockedIncrement(&counter));
  CreateDirectoryA(name, nullptr);
  path_ = name;
}

TempFolder::~TempFolder() { RemoveTree(path_); }

// Depth first: a folder's content goes before the folder itself, since RemoveDirectoryA only
// removes an empty folder.
void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string child = path + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(child);
      else
        DeleteFileA(child.c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(path.c_str());
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  // Sharing read and write lets the test read a file that another handle still holds open.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // An empty file gives true with no bytes; a failing read ends the loop, and the bytes read so
  // far are kept.
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got != 0) bytes.append(chunk, got);
  CloseHandle(file);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // CREATE_ALWAYS has already cut any older content, so success means the file holds exactly these
  // bytes.
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

bool FolderExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string AppDataOverride::folder;

HRESULT WINAPI AppDataOverride::GetFolder(HWND, int, HANDLE, DWORD, LPSTR path) {
  if (folder.empty()) return E_FAIL;
  // The platform writes at most MAX_PATH characters and a zero.
  strncpy(path, folder.c_str(), MAX_PATH);
  // strncpy leaves no zero when the folder has MAX_PATH characters or more, so the last byte is
  // set here and a longer folder is cut.
  path[MAX_PATH] = 0;
  return S_OK;
}

AppDataOverride::AppDataOverride(const std::string& f) {
  folder = f;
  // Starting from the real seam resets any member an earlier test replaced, such as
  // createDirectory.
  g_identityProfileSeam = kRealIdentityProfileSeam;
  g_identityProfileSeam.getFolderPath = GetFolder;
}

AppDataOverride::~AppDataOverride() { g_identityProfileSeam = kRealIdentityProfileSeam; }

FakeHardware* FakeProbes::hardware = nullptr;

namespace {

bool FakeInfo(unsigned char address[6]) {
  FakeHardware& h = *FakeProbes::hardware;
  ++h.infoCalls;
  if (h.composing) SetEvent(h.composing);
  if (h.delayMs) Sleep(h.delayMs);
  if (h.adapterByInfo) memcpy(address, h.address, 6);
  return h.adapterByInfo;
}

bool FakeNetBios(unsigned char address[6]) {
  FakeHardware& h = *FakeProbes::hardware;
  ++h.netBiosCalls;
  if (h.adapterByNetBios) memcpy(address, h.address, 6);
  return h.adapterByNetBios;
}

bool FakeDisk(std::string& serial, std::string& model, std::string& firmware) {
  FakeHardware& h = *FakeProbes::hardware;
  ++h.diskCalls;
  if (!h.disk) return false;
  serial = h.serial;
  model = h.model;
  firmware = h.firmware;
  return true;
}

bool FakeProcessor(std::string& brand) {
  FakeHardware& h = *FakeProbes::hardware;
  ++h.processorCalls;
  // An empty brand counts as a failed probe, even when processor is set.
  brand = h.processor ? h.brand : std::string();
  return !brand.empty();
}

}  // namespace

FakeProbes::FakeProbes(FakeHardware& h) {
  hardware = &h;
  g_identityProbes = {FakeInfo, FakeNetBios, FakeDisk, FakeProcessor};
}

FakeProbes::~FakeProbes() {
  g_identityProbes = kRealIdentityProbes;
  hardware = nullptr;
}

std::string HexText(const unsigned char* bytes, size_t size) {
  std::string text(2 * size + 1, '\0');
  FormatHexText(bytes, size, &text[0]);
  text.resize(2 * size);
  return text;
}

std::string Md5Text(const std::string& data) {
  unsigned char digest[16];
  Md5(data.data(), data.size(), digest);
  return HexText(digest, 16);
}

}  // namespace identity_test
