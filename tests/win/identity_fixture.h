// Shared pieces of the identity tests under Wine: a throwaway application-data folder
// behind the profile seam, fake probes, file helpers.
#pragma once
#include <windows.h>

#include <string>

#include "identity/compose.h"
#include "identity/profile.h"

namespace identity_test {

// A fresh, empty folder under the temporary folder, removed with its content at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void RemoveTree(const std::string& path);
bool ReadWholeFile(const std::string& path, std::string& bytes);
bool WriteWholeFile(const std::string& path, const std::string& bytes);
bool FolderExists(const std::string& path);

// Points the profile seam at a folder of the test's choosing (empty: the lookup fails)
// and restores the real seam on destruction.
class AppDataOverride {
 public:
  explicit AppDataOverride(const std::string& folder);
  ~AppDataOverride();
  static std::string folder;
  static HRESULT WINAPI GetFolder(HWND, int, HANDLE, DWORD, LPSTR path);
};

// Fake probes: answers set by the test, calls counted.
struct FakeHardware {
  bool adapterByInfo = false, adapterByNetBios = false;
  unsigned char address[6] = {};
  bool disk = false;
  std::string serial, model, firmware;
  bool processor = false;
  std::string brand;
  int infoCalls = 0, netBiosCalls = 0, diskCalls = 0, processorCalls = 0;
  // The first probe signals this event (when set) and then takes delayMs, so that a
  // test can act while a composition is under way.
  HANDLE composing = nullptr;
  DWORD delayMs = 0;
};

// Installs fake probes answering from hardware; restores the real ones on destruction.
class FakeProbes {
 public:
  explicit FakeProbes(FakeHardware& hardware);
  ~FakeProbes();
  static FakeHardware* hardware;
};

std::string HexText(const unsigned char* bytes, size_t size);
std::string Md5Text(const std::string& data);

}  // namespace identity_test
