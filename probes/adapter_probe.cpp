// Adapter address probes: the IP Helper adapter list with the registry's connection ranks,
// and the NetBIOS adapter status as the fallback.
#include "probes/adapter_seams.h"

#include <shlwapi.h>

#include <cstring>

const IpHelperApi kSystemIpHelperApi = {&LoadLibraryW, &GetProcAddress, &FreeLibrary};
const RegistryApi kSystemRegistryApi = {&RegOpenKeyExA, &RegQueryValueExA, &RegCloseKey};
const NetbiosApi kSystemNetbiosApi = {&Netbios};

// ---- Connection rank ------------------------------------------------------------------

int GetAdapterConnectionRank(const RegistryApi& registry, const char* adapterName) {
  HKEY classKey = nullptr;
  if (registry.openKey(HKEY_LOCAL_MACHINE, kNetworkClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS)
    return kWorstAdapterRank;

  char text[kConnectionKeySize];
  FormatConnectionKey(text, adapterName);
  HKEY connection = nullptr;
  if (registry.openKey(classKey, text, 0, KEY_READ, &connection) != ERROR_SUCCESS) {
    registry.closeKey(classKey);
    return kWorstAdapterRank;
  }

  // The value types are not examined. "PnpInstanceID" is read whatever "MediaSubType"
  // holds; its declared size leaves the buffer's last byte zero, so it is always a text.
  int rank = kWorstAdapterRank;
  DWORD mediaSubType = 0;
  DWORD size = sizeof(mediaSubType);
  if (registry.queryValue(connection, "MediaSubType", nullptr, nullptr,
                          reinterpret_cast<BYTE*>(&mediaSubType), &size) == ERROR_SUCCESS) {
    std::memset(text, 0, sizeof(text));
    size = sizeof(text) - 1;
    if (registry.queryValue(connection, "PnpInstanceID", nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                            &size) == ERROR_SUCCESS)
      rank = AdapterRankFromValues(mediaSubType, text);
  }
  registry.closeKey(connection);
  registry.closeKey(classKey);
  return rank;
}

int GetAdapterConnectionRank(const char* adapterName) {
  return GetAdapterConnectionRank(kSystemRegistryApi, adapterName);
}

// ---- IP Helper list -------------------------------------------------------------------

bool ReadAdapterList(const IpHelperApi& ipHelper, const RegistryApi& registry,
                     std::vector<AdapterCandidate>& adapters) {
  // From the system directory only, never from the installer's folder.
  wchar_t path[MAX_PATH] = {};
  GetSystemDirectoryW(path, MAX_PATH);
  PathAppendW(path, L"iphlpapi.dll");
  HMODULE library = ipHelper.loadLibrary(path);
  if (library == nullptr) return false;
  // Through void(*)(), the generic function pointer type, to the entry point's own type.
  auto getAdaptersInfo = reinterpret_cast<GetAdaptersInfoFn>(
      reinterpret_cast<void (*)()>(ipHelper.getProcAddress(library, "GetAdaptersInfo")));
  if (getAdaptersInfo == nullptr) {
    ipHelper.freeLibrary(library);
    return false;
  }

  // One call with the fixed buffer: a list that does not fit fails the probe, and the
  // NetBIOS probe gets its turn.
  alignas(IP_ADAPTER_INFO) unsigned char buffer[kAdapterListBufferSize] = {};
  ULONG size = kAdapterListBufferSize;
  if (getAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer), &size) != ERROR_SUCCESS) {
    ipHelper.freeLibrary(library);
    return false;
  }
  adapters.clear();
  for (const IP_ADAPTER_INFO* info = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer); info != nullptr;
       info = info->Next) {
    AdapterCandidate a;
    a.name.assign(info->AdapterName, strnlen(info->AdapterName, sizeof(info->AdapterName)));
    a.description.assign(info->Description, strnlen(info->Description, sizeof(info->Description)));
    a.type = info->Type;
    a.rank = GetAdapterConnectionRank(registry, a.name.c_str());
    std::memcpy(a.address, info->Address, 6);  // whatever AddressLength says
    adapters.push_back(a);
  }
  ipHelper.freeLibrary(library);
  return true;
}

bool GetMacAddressByAdaptersInfo(const IpHelperApi& ipHelper, const RegistryApi& registry,
                                 unsigned char address[6]) {
  std::vector<AdapterCandidate> adapters;
  if (!ReadAdapterList(ipHelper, registry, adapters)) return false;
  return SelectAdapterAddress(adapters.data(), adapters.size(), address);
}

bool GetMacAddressByAdaptersInfo(unsigned char address[6]) {
  return GetMacAddressByAdaptersInfo(kSystemIpHelperApi, kSystemRegistryApi, address);
}

// ---- NetBIOS --------------------------------------------------------------------------

namespace {
// The adapter status reply: ADAPTER_STATUS and room for 30 names; the adapter address is
// its first 6 bytes.
constexpr size_t kAdapterStatusSize = 600;
static_assert(sizeof(ADAPTER_STATUS) + 30 * sizeof(NAME_BUFFER) == kAdapterStatusSize, "status reply");
static_assert(offsetof(ADAPTER_STATUS, adapter_address) == 0, "address first");
static_assert(sizeof(LANA_ENUM) == 256, "LANA_ENUM");
}  // namespace

bool GetMacAddressByNetBios(const NetbiosApi& api, unsigned char address[6]) {
  NCB ncb;
  LANA_ENUM lanas;
  std::memset(&lanas, 0, sizeof(lanas));
  std::memset(&ncb, 0, sizeof(ncb));
  ncb.ncb_command = NCBENUM;
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
  ncb.ncb_length = sizeof(lanas);
  if (api.netbios(&ncb) != NRC_GOODRET) return false;

  // From the last enumerated number to the first. The count is a byte and the list has
  // 255 entries, so every index stays inside it.
  for (int i = static_cast<int>(lanas.length) - 1; i >= 0; --i) {
    const UCHAR lana = lanas.lana[i];
    std::memset(&ncb, 0, sizeof(ncb));
    ncb.ncb_command = NCBRESET;
    ncb.ncb_lana_num = lana;
    if (api.netbios(&ncb) != NRC_GOODRET) continue;

    unsigned char status[kAdapterStatusSize] = {};
    std::memset(&ncb, 0, sizeof(ncb));
    ncb.ncb_command = NCBASTAT;
    ncb.ncb_lana_num = lana;
    ncb.ncb_callname[0] = '*';
    ncb.ncb_buffer = status;
    ncb.ncb_length = sizeof(status);
    if (api.netbios(&ncb) != NRC_GOODRET) continue;

    std::memcpy(address, status, 6);
    if (!IsZeroAddress(address)) return true;
  }
  return false;
}

bool GetMacAddressByNetBios(unsigned char address[6]) {
  return GetMacAddressByNetBios(kSystemNetbiosApi, address);
}
