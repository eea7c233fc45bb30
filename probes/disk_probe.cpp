// Disk identity probe: four device-control methods tried in order over the device numbers
// 0..15, each with its own device path, access and request.
#include "probes/disk_seams.h"

#include <cstring>

// GetDiskIdentity runs with these two tables; each entry is the platform function whose name it
// mirrors.
const PlatformFamilyApi kSystemPlatformFamilyApi = {&GetVersionExW};
const DiskDeviceApi kSystemDiskDeviceApi = {&CreateFileW, &DeviceIoControl, &CloseHandle, &HeapAlloc,
                                            &HeapFree};

// IdentifyDisk writes sizeof(info) into dwOSVersionInfoSize, so the structure must keep this
// 276-byte layout.
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW");

namespace {

// Wide characters of a device path; the longest one built, \\.\PhysicalDrive15, needs 20 with its
// terminating zero.
constexpr size_t kDevicePathSize = 256;

// "\\.\PhysicalDrive<n>" or "\\.\Scsi<n>:" into a zero-filled buffer; n is 0..15.
void FormatDevicePath(wchar_t* path, const wchar_t* prefix, int number, const wchar_t* suffix) {
  // The zero fill supplies the terminating zero, as the loops below never write one.
  std::memset(path, 0, kDevicePathSize * sizeof(wchar_t));
  size_t n = 0;
  for (const wchar_t* p = prefix; *p; ++p) path[n++] = *p;
  // Two digits only for 10..15: 12 gives '1' then '2', while 7 gives just '7'.
  if (number >= 10) path[n++] = static_cast<wchar_t>(L'0' + number / 10);
  path[n++] = static_cast<wchar_t>(L'0' + number % 10);
  for (const wchar_t* p = suffix; *p; ++p) path[n++] = *p;
}

// The device scan shared by the four methods: open each device number in turn, run the
// method's exchange on it, close it whatever the exchange gave, stop at the first device
// the exchange accepted.
template <typename Exchange>
bool ScanDevices(const DiskDeviceApi& api, const wchar_t* prefix, const wchar_t* suffix, DWORD access,
                 DWORD share, Exchange exchange) {
  for (int number = 0; number < kDiskDeviceCount; ++number) {
    wchar_t path[kDevicePathSize];
    FormatDevicePath(path, prefix, number, suffix);
    // A device that fails to open is skipped and the scan goes on to the next number.
    HANDLE device = api.createFile(path, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) continue;
    const bool accepted = exchange(device, number);
    // Closed before the result is checked, so an accepted device is released too.
    api.closeHandle(device);
    if (accepted) return true;
  }
  return false;
}

const wchar_t kPhysicalDrive[] = L"\\\\.\\PhysicalDrive";
const wchar_t kScsiPort[] = L"\\\\.\\Scsi";

}  // namespace

bool SendSmartIdentify(const DiskDeviceApi& api, HANDLE device, int deviceNumber, uint8_t command,
                       unsigned char* request, unsigned char* reply, DWORD* returned) {
  // Checked before the request is built, so nothing is written or sent through a missing buffer.
  if (device == INVALID_HANDLE_VALUE || request == nullptr || reply == nullptr || returned == nullptr)
    return false;
  BuildSmartIdentifyRequest(request, deviceNumber, command);
  // Only 32 of the 33 request bytes are sent; the reply buffer is the 16-byte header plus the 512
  // IDENTIFY bytes.
  return api.deviceIoControl(device, kSmartRcvDriveData, request, kSmartRequestSent, reply,
                             kSmartReplySize, returned, nullptr) != FALSE;
}

bool IdentifyBySmart(const DiskDeviceApi& api, std::string& serial, std::string& model,
                     std::string& firmware) {
  return ScanDevices(api, kPhysicalDrive, L"", GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, [&](HANDLE device, int number) {
                       // The version call's result is not tested: a failed call leaves the
                       // device map zero, which skips the device all the same.
                       unsigned char version[kSmartVersionReplySize] = {};
                       DWORD returned = 0;
                       api.deviceIoControl(device, kSmartGetVersion, nullptr, 0, version, sizeof(version),
                                           &returned, nullptr);
                       // A zero map has no device bits, so the device is passed over without an
                       // IDENTIFY.
                       const uint8_t deviceMap = version[offsetof(DiskGetVersionInParams, ideDeviceMap)];
                       if (deviceMap == 0) return false;

                       unsigned char request[kSmartRequestSize] = {};
                       unsigned char reply[kSmartReplySize] = {};
                       // The map picks the command: number 2 with map 0x40 (bit 6) sends 0xA1,
                       // with map 0x01 it sends 0xEC.
                       if (!SendSmartIdentify(api, device, number, SmartIdentifyCommand(deviceMap, number),
                                              request, reply, &returned) ||
                           !SmartReplyAccepted(reply))
                         return false;
                       // The IDENTIFY data begins after the 16-byte reply header.
                       SetIdentityFromAta(reply + kSmartIdentifyOffset, serial, model, firmware);
                       return true;
                     });
}

bool IdentifyByScsiMiniport(const DiskDeviceApi& api, std::string& serial, std::string& model,
                            std::string& firmware) {
  // Method 2 opens the SCSI ports \\.\Scsi0: to \\.\Scsi15:, asking drives 0 and 1 on each.
  return ScanDevices(api, kScsiPort, L":", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     [&](HANDLE port, int) {
                       // Both drives are always asked, so drive 1 wins when both answer.
                       bool accepted = false;
                       for (int drive = 0; drive < 2; ++drive) {
                         // A fresh zero-filled buffer per drive, since the reply overwrites the
                         // request in the same bytes.
                         unsigned char buffer[kMiniportBufferSize] = {};
                         BuildMiniportIdentifyRequest(buffer, drive);
                         DWORD returned = 0;
                         // Sends the 28-byte header and 32 request bytes (60) and lets the reply
                         // fill all 557 bytes.
                         if (api.deviceIoControl(port, kIoctlScsiMiniport, buffer, kMiniportRequestSent,
                                                 buffer, kMiniportBufferSize, &returned, nullptr) &&
                             MiniportReplyAccepted(buffer)) {
                           // IDENTIFY data starts at byte 44: the 28-byte header, then the 16-byte
                           // reply header.
                           SetIdentityFromAta(buffer + kMiniportIdentifyOffset, serial, model, firmware);
                           accepted = true;
                         }
                       }
                       return accepted;
                     });
}

bool IdentifyByStorageQuery(const DiskDeviceApi& api, std::string& serial, std::string& model,
                            std::string& firmware) {
  // Access 0 asks for no read or write rights; the property query is sent on such a handle.
  return ScanDevices(api, kPhysicalDrive, L"", 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     [&](HANDLE device, int) {
                       // StorageDeviceProperty, PropertyStandardQuery: all zero.
                       unsigned char query[kStorageQuerySize] = {};
                       unsigned char reply[kDescriptorReplySize] = {};
                       DWORD returned = 0;
                       if (!api.deviceIoControl(device, kIoctlStorageQueryProperty, query, sizeof(query),
                                                reply, sizeof(reply), &returned, nullptr))
                         return false;
                       // The whole 2048-byte buffer is handed over, not the returned count; bytes
                       // the driver did not write stay zero.
                       return DecodeStorageDescriptor(reply, sizeof(reply), serial, model, firmware);
                     });
}

bool IdentifyBySmartCommandOnly(const DiskDeviceApi& api, std::string& serial, std::string& model,
                                std::string& firmware) {
  return ScanDevices(
      api, kPhysicalDrive, L"", GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, [&](HANDLE device, int) {
        // Only the call's success matters here; the device map is not used.
        unsigned char version[kSmartVersionReplySize] = {};
        DWORD returned = 0;
        // A failed version call skips the device before any heap memory is taken.
        if (!api.deviceIoControl(device, kSmartGetVersion, nullptr, 0, version, sizeof(version), &returned,
                                 nullptr))
          return false;
        // The buffer is taken from the process heap through the table, so tests can make the
        // allocation fail.
        HANDLE heap = GetProcessHeap();
        auto* buffer = static_cast<unsigned char*>(api.heapAlloc(heap, 0, kCommandOnlyBufferSize));
        if (buffer == nullptr) return false;
        // Needed because the builder sets only the command register and relies on every other byte
        // being zero.
        std::memset(buffer, 0, kCommandOnlyBufferSize);
        BuildSmartCommandOnlyRequest(buffer);
        // All 33 request bytes are sent and the reply overwrites the same 545 bytes, putting the
        // IDENTIFY data 16 bytes in.
        const bool accepted = api.deviceIoControl(device, kSmartRcvDriveData, buffer, kCommandOnlyRequestSent,
                                                  buffer, kCommandOnlyBufferSize, &returned, nullptr) &&
                              SmartReplyAccepted(buffer);
        if (accepted) SetIdentityFromAta(buffer + kSmartIdentifyOffset, serial, model, firmware);
        // Freed whether or not the reply was accepted; the texts were copied out first.
        api.heapFree(heap, 0, buffer);
        return accepted;
      });
}

int IdentifyDisk(const PlatformFamilyApi& family, const DiskDeviceApi& device, std::string& serial,
                 std::string& model, std::string& firmware) {
  // A failed call leaves the platform id zero, which also ends the probe here.
  OSVERSIONINFOW info;
  std::memset(&info, 0, sizeof(info));
  // The size is set before the call, as GetVersionExW uses it to tell which structure it fills.
  info.dwOSVersionInfoSize = sizeof(info);
  family.getVersion(&info);
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;

  // The first method that succeeds ends the probe; a failing method never writes the texts.
  if (IdentifyBySmart(device, serial, model, firmware)) return 1;
  if (IdentifyByScsiMiniport(device, serial, model, firmware)) return 2;
  if (IdentifyByStorageQuery(device, serial, model, firmware)) return 3;
  if (IdentifyBySmartCommandOnly(device, serial, model, firmware)) return 4;
  return 0;
}

// Any nonzero method number counts as success; which method answered is not passed on.
bool GetDiskIdentity(std::string& serial, std::string& model, std::string& firmware) {
  return IdentifyDisk(kSystemPlatformFamilyApi, kSystemDiskDeviceApi, serial, model, firmware) != 0;
}
