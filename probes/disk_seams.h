// Windows half of the disk identity probe, with the platform services it uses behind
// small tables of function pointers. GetDiskIdentity (disk_probe.h) runs with the real
// services; tests pass tables whose entries answer as the platform would.
#pragma once
#include <windows.h>

#include <string>

#include "probes/disk_identify.h"
#include "probes/disk_probe.h"

struct PlatformFamilyApi {
  BOOL(WINAPI* getVersion)(LPOSVERSIONINFOW info);
};

// Device open, control and close, and the process heap that holds method 4's buffer.
struct DiskDeviceApi {
  HANDLE(WINAPI* createFile)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE templateFile);
  BOOL(WINAPI* deviceIoControl)(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
  BOOL(WINAPI* closeHandle)(HANDLE handle);
  LPVOID(WINAPI* heapAlloc)(HANDLE heap, DWORD flags, SIZE_T size);
  BOOL(WINAPI* heapFree)(HANDLE heap, DWORD flags, LPVOID memory);
};

extern const PlatformFamilyApi kSystemPlatformFamilyApi;
extern const DiskDeviceApi kSystemDiskDeviceApi;

// The method that answered, 1..4, or 0 when none did or the platform is not of the NT
// family (the three texts are then untouched).
int IdentifyDisk(const PlatformFamilyApi& family, const DiskDeviceApi& device, std::string& serial,
                 std::string& model, std::string& firmware);

bool IdentifyBySmart(const DiskDeviceApi& api, std::string& serial, std::string& model,
                     std::string& firmware);
bool IdentifyByScsiMiniport(const DiskDeviceApi& api, std::string& serial, std::string& model,
                            std::string& firmware);
bool IdentifyByStorageQuery(const DiskDeviceApi& api, std::string& serial, std::string& model,
                            std::string& firmware);
bool IdentifyBySmartCommandOnly(const DiskDeviceApi& api, std::string& serial, std::string& model,
                                std::string& firmware);

// Fills the 33-byte zero-filled `request` of method 1 for `device` and `command` and sends
// its first 32 bytes with SMART_RCV_DRIVE_DATA, asking for the 528-byte `reply`. False
// without sending for an invalid handle or a missing buffer or byte-count place.
bool SendSmartIdentify(const DiskDeviceApi& api, HANDLE device, int deviceNumber, uint8_t command,
                       unsigned char* request, unsigned char* reply, DWORD* returned);
