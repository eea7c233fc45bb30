// palvex-diag sections of the hardware probes: platform, adapters, NetBIOS, disk and
// processor, each run as Palvex.dll runs it.
#include <cstdio>
#include <string>
#include <vector>

#include "diag.h"
#include "identity/compose.h"
#include "probes/adapter_seams.h"
#include "probes/disk_seams.h"

namespace {

const char* AdapterTypeName(uint32_t type) {
  switch (type) {
    case 1: return "other";
    case 6: return "Ethernet";
    case 9: return "token ring";
    case 23: return "PPP";
    case 24: return "loopback";
    case 71: return "wireless";
    case 131: return "tunnel";
    default: return "?";
  }
}

const char* kDiskMethodNames[] = {"none", "IdentifyBySmart", "IdentifyByScsiMiniport", "IdentifyByStorageQuery",
                                  "IdentifyBySmartCommandOnly"};

}  // namespace

void PrintPlatformSection() {
  PrintHeading("platform");
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  const BOOL ok = kSystemPlatformFamilyApi.getVersion(&info);
  std::printf("GetVersionExW: %s, version %lu.%lu build %lu, platform id %lu%s\n", ok ? "ok" : "failed",
              static_cast<unsigned long>(info.dwMajorVersion), static_cast<unsigned long>(info.dwMinorVersion),
              static_cast<unsigned long>(info.dwBuildNumber), static_cast<unsigned long>(info.dwPlatformId),
              info.dwPlatformId == VER_PLATFORM_WIN32_NT ? " (NT family: the disk probe runs)"
                                                         : " (not NT: the disk probe is skipped)");
  std::printf("this program: %d-bit\n", static_cast<int>(sizeof(void*) * 8));
}

void PrintAdapterSection() {
  PrintHeading("adapters (IP Helper)");
  std::vector<AdapterCandidate> adapters;
  if (!ReadAdapterList(kSystemIpHelperApi, kSystemRegistryApi, adapters)) {
    std::printf("no adapter list: iphlpapi.dll or GetAdaptersInfo missing, no adapter, or a list larger than "
                "%lu bytes\n",
                static_cast<unsigned long>(kAdapterListBufferSize));
  } else {
    std::printf("rank: 0 wired on PCI, 1 wireless, 2 wired elsewhere, 3 unknown (from the Connection key)\n");
    for (size_t i = 0; i < adapters.size(); ++i) {
      const AdapterCandidate& a = adapters[i];
      std::printf("[%u] %s  type %lu (%s)  rank %d  %s\n    %s\n", static_cast<unsigned>(i),
                  FormatAddressBytes(a.address).c_str(), static_cast<unsigned long>(a.type), AdapterTypeName(a.type),
                  a.rank, a.name.c_str(), a.description.c_str());
    }
    unsigned char address[6] = {};
    int chosen = -1;
    SelectAdapterAddress(adapters.data(), adapters.size(), address, &chosen);
    if (chosen >= 0) std::printf("selection: adapter [%d]\n", chosen);
  }
  unsigned char address[6] = {};
  const bool found = GetMacAddressByAdaptersInfo(address);
  std::printf("GetMacAddressByAdaptersInfo: %s %s\n", found ? "true" : "false", FormatAddressBytes(address).c_str());
}

void PrintNetBiosSection() {
  PrintHeading("adapters (NetBIOS)");
  unsigned char address[6] = {};
  const bool found = GetMacAddressByNetBios(address);
  std::printf("GetMacAddressByNetBios: %s %s\n", found ? "true" : "false", FormatAddressBytes(address).c_str());
  std::printf("(Palvex.dll asks NetBIOS only when the IP Helper probe finds no address, and uses "
              "1a-2b-3c-4d-5e-6f when neither does)\n");
}

void PrintDiskSection() {
  PrintHeading("disk");
  std::string serial, model, firmware;
  const int method = IdentifyDisk(kSystemPlatformFamilyApi, kSystemDiskDeviceApi, serial, model, firmware);
  std::printf("method: %d %s\n", method, kDiskMethodNames[method]);
  if (method == 0) {
    std::printf("no method answered: the identifier is composed without the disk\n");
    return;
  }
  std::printf("serial number:     %s\n", EscapeBytes(serial).c_str());
  std::printf("model number:      %s\n", EscapeBytes(model).c_str());
  std::printf("firmware revision: %s\n", EscapeBytes(firmware).c_str());
}

void PrintProcessorSection() {
  PrintHeading("processor");
  std::string brand;
  const bool found = GetProcessorBrand(brand);
  std::printf("brand: %s%s\n", EscapeBytes(brand).c_str(), found ? "" : " (none: left out of the identifier)");
}
