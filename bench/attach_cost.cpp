// Attach cost of Palvex.dll: how long LoadLibrary of the plug-in takes, its
// process-attach notification included (reporter construction, machine identifier).
//
//   identity_attach_cost.exe <path of Palvex.dll> [runs]
//
// Three cases, each timed over `runs` loads and unloads in this process:
//   first, new profile: no other process has the library loaded and the profile file is
//     missing: the composition runs (probes, digests) and creates the file;
//   first, existing profile: the same with the profile in place (match, no write);
//   cached: another process keeps the library loaded with the identifier ready, so the
//     attach only copies it from the shared area.
// The DLLs the plug-in imports are loaded beforehand, as an installer has most of them
// already; the plug-in's own run-time loads (the IP Helper library) stay in the figure.
// The profile file is deleted before every "new profile" and "cached" load, and its
// presence afterwards tells whether a composition ran.
//
// Two more figures separate our share from the loader's:
//   baseline: LoadLibrary of identity_attach_baseline.dll (next to this program), a
//     library whose attach does nothing: what mapping any small library costs;
//   identifier service alone: GetMachineGuid called in this program (which links the
//     same identity code), composing with a new profile, with an existing one, and
//     copying a ready identifier.
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "identity/machine_id.h"

namespace {

const wchar_t kReady[] = L"PalvexAttachCostHolderReady";
const wchar_t kQuit[] = L"PalvexAttachCostHolderQuit";

std::string ProfileFolder() {
  char appData[MAX_PATH + 1] = {};
  SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData);
  return std::string(appData) + "\\Corvane";
}

std::string ProfileFile() { return ProfileFolder() + "\\Quillstand\\Mervlotan.db"; }

void DeleteProfile() {
  DeleteFileA(ProfileFile().c_str());
  RemoveDirectoryA((ProfileFolder() + "\\Quillstand").c_str());
  RemoveDirectoryA(ProfileFolder().c_str());
}

bool ProfileExists() { return GetFileAttributesA(ProfileFile().c_str()) != INVALID_FILE_ATTRIBUTES; }

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}

// One timed load; false when the library cannot be loaded.
bool TimedLoad(const wchar_t* dll, double& ms) {
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  HMODULE library = LoadLibraryW(dll);
  QueryPerformanceCounter(&end);
  if (!library) return false;
  ms = Milliseconds(start, end);
  FreeLibrary(library);
  return true;
}

double TimedGetMachineGuid() {
  unsigned char guid[16];
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  GetMachineGuid(guid);
  QueryPerformanceCounter(&end);
  return Milliseconds(start, end);
}

void Report(const char* name, std::vector<double> ms, int unexpected, const char* what) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("%-28s median %8.3f ms  min %8.3f  max %8.3f  runs %u", name, median, ms.front(), ms.back(),
              unsigned(n));
  if (unexpected) std::printf("  (%d runs %s)", unexpected, what);
  std::printf("\n");
}

int Hold(const wchar_t* dll) {
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kReady);
  HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, kQuit);
  if (!ready || !quit) return 3;
  HMODULE library = LoadLibraryW(dll);
  if (!library) return 4;
  SetEvent(ready);
  WaitForSingleObject(quit, 600000);
  FreeLibrary(library);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring(argv[1]) == L"hold") return Hold(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: identity_attach_cost <Palvex.dll> [runs]\n");
    return 2;
  }
  const wchar_t* dll = argv[1];
  const int runs = argc > 2 ? _wtoi(argv[2]) : 21;

  for (const char* name : {"advapi32.dll", "netapi32.dll", "shell32.dll", "shlwapi.dll", "wininet.dll"})
    LoadLibraryA(name);

  std::vector<double> created, existing, cached;
  int noProfile = 0, composedWhenCached = 0;
  double ms = 0;
  for (int i = 0; i < runs; ++i) {
    DeleteProfile();
    if (!TimedLoad(dll, ms)) return 5;
    created.push_back(ms);
    if (!ProfileExists()) ++noProfile;
  }
  for (int i = 0; i < runs; ++i) {
    if (!TimedLoad(dll, ms)) return 5;
    existing.push_back(ms);
  }

  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kReady);
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, kQuit);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" hold \"" + dll + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION holder = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &holder) ||
      WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0)
    return 6;
  for (int i = 0; i < runs; ++i) {
    DeleteProfile();
    if (!TimedLoad(dll, ms)) return 5;
    cached.push_back(ms);
    if (ProfileExists()) ++composedWhenCached;
  }
  SetEvent(quit);
  WaitForSingleObject(holder.hProcess, 60000);
  CloseHandle(holder.hProcess);
  CloseHandle(holder.hThread);

  std::wstring baselineDll = self;
  baselineDll = baselineDll.substr(0, baselineDll.find_last_of(L'\\') + 1) + L"identity_attach_baseline.dll";
  std::vector<double> baseline;
  for (int i = 0; i < runs; ++i) {
    if (!TimedLoad(baselineDll.c_str(), ms)) return 7;
    baseline.push_back(ms);
  }

  // The identifier service alone, on this program's own copy of the shared area, which
  // is set back to "not computed" to compose again.
  std::vector<double> serviceCreated, serviceExisting, serviceCached;
  int serviceNoProfile = 0;
  for (int i = 0; i < runs; ++i) {
    DeleteProfile();
    SharedIdentityArea.state = kIdentityNotComputed;
    serviceCreated.push_back(TimedGetMachineGuid());
    if (!ProfileExists()) ++serviceNoProfile;
  }
  for (int i = 0; i < runs; ++i) {
    SharedIdentityArea.state = kIdentityNotComputed;
    serviceExisting.push_back(TimedGetMachineGuid());
  }
  for (int i = 0; i < runs; ++i) serviceCached.push_back(TimedGetMachineGuid());

  std::printf("LoadLibrary of Palvex.dll, process attach included:\n");
  Report("  first, new profile", created, noProfile, "left no profile file");
  Report("  first, existing profile", existing, 0, "");
  Report("  cached", cached, composedWhenCached, "composed");
  std::printf("LoadLibrary of a library with an empty attach:\n");
  Report("  baseline", baseline, 0, "");
  std::printf("GetMachineGuid alone:\n");
  Report("  compose, new profile", serviceCreated, serviceNoProfile, "left no profile file");
  Report("  compose, existing profile", serviceExisting, 0, "");
  Report("  cached", serviceCached, 0, "");
  return noProfile || composedWhenCached || serviceNoProfile ? 1 : 0;
}
