// Windows half of the adapter address probes, with the platform services they use behind
// small tables of function pointers. The probes declared in adapter_probe.h run with the
// real services; tests pass tables whose entries answer as the platform would.
#pragma once
#include <windows.h>
#include <iphlpapi.h>
#include <nb30.h>

#include <vector>

#include "probes/adapter_probe.h"
#include "probes/adapter_rules.h"

// The IP Helper library, loaded at run time; GetAdaptersInfo is reached through the
// address `getProcAddress` returns.
struct IpHelperApi {
  HMODULE(WINAPI* loadLibrary)(LPCWSTR path);
  FARPROC(WINAPI* getProcAddress)(HMODULE module, LPCSTR name);
  BOOL(WINAPI* freeLibrary)(HMODULE module);
};
typedef DWORD(WINAPI* GetAdaptersInfoFn)(PIP_ADAPTER_INFO list, PULONG size);

struct RegistryApi {
  LONG(WINAPI* openKey)(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access, PHKEY key);
  LONG(WINAPI* queryValue)(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                           LPDWORD size);
  LONG(WINAPI* closeKey)(HKEY key);
};

struct NetbiosApi {
  UCHAR(APIENTRY* netbios)(PNCB ncb);
};

extern const IpHelperApi kSystemIpHelperApi;
extern const RegistryApi kSystemRegistryApi;
extern const NetbiosApi kSystemNetbiosApi;

// The adapter list buffer: room for 16 records of the 32-bit IP_ADAPTER_INFO (648 bytes).
constexpr ULONG kAdapterListBufferSize = 10368;

int GetAdapterConnectionRank(const RegistryApi& registry, const char* adapterName);

// Loads IP Helper from the system directory, reads the adapter list into the fixed buffer
// (one call, never repeated with a larger size) and ranks every adapter in list order.
// False when the library, its entry point or the list cannot be had.
bool ReadAdapterList(const IpHelperApi& ipHelper, const RegistryApi& registry,
                     std::vector<AdapterCandidate>& adapters);

bool GetMacAddressByAdaptersInfo(const IpHelperApi& ipHelper, const RegistryApi& registry,
                                 unsigned char address[6]);
bool GetMacAddressByNetBios(const NetbiosApi& api, unsigned char address[6]);
