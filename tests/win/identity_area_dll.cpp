// A test library holding the identifier service with its shared area, like Palvex.dll,
// but with fixed fake hardware and a profile folder from PALVEX_AREA_APPDATA. Like the
// plug-in, it asks for the identifier in its process-attach notification. Named events
// let the test order the processes: "PalvexIdentityAreaAttached" is set once the state
// at attach has been read, "PalvexIdentityAreaComposing" when a composition starts; with
// PALVEX_AREA_HOLD=1 the composition then waits for "PalvexIdentityAreaProceed".
#include <windows.h>

#include <cstring>
#include <string>

#include "identity/compose.h"
#include "identity/machine_id.h"
#include "identity/profile.h"

namespace {

long g_stateAtAttach = -1;
int g_compositions = 0;
unsigned char g_guid[16];

void Signal(const wchar_t* name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event) {
    SetEvent(event);
    CloseHandle(event);
  }
}

bool SlowAdapter(unsigned char address[6]) {
  ++g_compositions;
  Signal(L"PalvexIdentityAreaComposing");
  char hold[8] = {};
  if (GetEnvironmentVariableA("PALVEX_AREA_HOLD", hold, sizeof hold) && hold[0] == '1') {
    HANDLE proceed = OpenEventW(SYNCHRONIZE, FALSE, L"PalvexIdentityAreaProceed");
    if (proceed) {
      WaitForSingleObject(proceed, 60000);
      CloseHandle(proceed);
    }
  }
  const unsigned char fixed[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  memcpy(address, fixed, 6);
  return true;
}

bool NoNetBios(unsigned char*) { return false; }

bool FixedDisk(std::string& serial, std::string& model, std::string& firmware) {
  serial = "AREA-SN";
  model = "AREA MODEL";
  firmware = "1.0";
  return true;
}

bool FixedBrand(std::string& brand) {
  brand = "Area Test CPU";
  return true;
}

HRESULT WINAPI AppDataFromEnvironment(HWND, int, HANDLE, DWORD, LPSTR path) {
  const DWORD length = GetEnvironmentVariableA("PALVEX_AREA_APPDATA", path, MAX_PATH + 1);
  return length == 0 || length > MAX_PATH ? E_FAIL : S_OK;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    g_identityProbes = {SlowAdapter, NoNetBios, FixedDisk, FixedBrand};
    g_identityProfileSeam.getFolderPath = AppDataFromEnvironment;
    g_stateAtAttach = SharedIdentityArea.state;
    Signal(L"PalvexIdentityAreaAttached");
    GetMachineGuid(g_guid);
  }
  return TRUE;
}

// The state the area had when this process attached, how often this process ran the
// composition, and the identifier it obtained.
extern "C" __declspec(dllexport) void AreaTestResult(long* stateAtAttach, int* compositions,
                                                     unsigned char* guid) {
  *stateAtAttach = g_stateAtAttach;
  *compositions = g_compositions;
  memcpy(guid, g_guid, 16);
}
