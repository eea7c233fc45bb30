// The probes against the real platform under Wine. Run twice by CTest: in the ordinary
// test prefix, where \\.\PhysicalDrive0 exists but answers no IDENTIFY and no usable
// descriptor, and (the NoDiskPrefix tests) with the mount manager disabled, where no disk
// device exists at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "probes/adapter_seams.h"
#include "probes/disk_seams.h"

namespace {

using Bytes = std::string;

// The adapter list as the platform gives it to a caller with room enough.
std::vector<Bytes> PlatformAdapterAddresses() {
  std::vector<Bytes> addresses;
  std::vector<unsigned char> buffer(256 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  if (GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size) != ERROR_SUCCESS) return addresses;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next)
    addresses.push_back(Bytes(reinterpret_cast<const char*>(a->Address), 6));
  return addresses;
}

Bytes Address(const unsigned char* a) { return Bytes(reinterpret_cast<const char*>(a), 6); }

TEST(RealAdapterProbe, ReturnsTheFirstListedAdapterAddress) {
  const std::vector<Bytes> listed = PlatformAdapterAddresses();
  unsigned char address[6] = {};
  const bool found = GetMacAddressByAdaptersInfo(address);
  if (listed.empty() || listed[0] == Bytes(6, '\0')) GTEST_SKIP() << "no adapter with an address listed first";

  // Wine keeps no Connection entries under the network class key, so every adapter has
  // rank 3 and the first listed one stays chosen.
  std::vector<AdapterCandidate> ranked;
  ASSERT_TRUE(ReadAdapterList(kSystemIpHelperApi, kSystemRegistryApi, ranked));
  ASSERT_EQ(ranked.size(), listed.size());
  for (const AdapterCandidate& a : ranked) ASSERT_EQ(a.rank, 3) << a.name;

  EXPECT_TRUE(found);
  EXPECT_EQ(Address(address), listed[0]);
}

TEST(RealAdapterProbe, NetBiosAnswerIsOneOfTheAdapters) {
  const std::vector<Bytes> listed = PlatformAdapterAddresses();
  unsigned char address[6] = {};
  if (GetMacAddressByNetBios(address)) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), Address(address)), listed.end());
  } else {
    EXPECT_EQ(Address(address), Bytes(6, '\0'));
  }
}

// Passes every call through to the platform and counts what was obtained and released.
struct DeviceRecorder {
  int opens = 0, closes = 0, controls = 0, succeededControls = 0, allocations = 0, frees = 0;
  std::vector<std::wstring> opened;

  static DeviceRecorder* current;
  static const DiskDeviceApi kApi;

  static HANDLE WINAPI Open(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flags, HANDLE templateFile) {
    HANDLE h = CreateFileW(path, access, share, security, disposition, flags, templateFile);
    if (h != INVALID_HANDLE_VALUE) {
      ++current->opens;
      current->opened.push_back(path);
    }
    return h;
  }
  static BOOL WINAPI Control(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                             LPDWORD returned, LPOVERLAPPED overlapped) {
    ++current->controls;
    const BOOL ok = DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    if (ok) ++current->succeededControls;
    return ok;
  }
  static BOOL WINAPI Close(HANDLE h) {
    ++current->closes;
    return CloseHandle(h);
  }
  static LPVOID WINAPI Allocate(HANDLE heap, DWORD flags, SIZE_T size) {
    LPVOID p = HeapAlloc(heap, flags, size);
    if (p) ++current->allocations;
    return p;
  }
  static BOOL WINAPI Free(HANDLE heap, DWORD flags, LPVOID p) {
    ++current->frees;
    return HeapFree(heap, flags, p);
  }
};
DeviceRecorder* DeviceRecorder::current = nullptr;
const DiskDeviceApi DeviceRecorder::kApi = {&DeviceRecorder::Open, &DeviceRecorder::Control, &DeviceRecorder::Close,
                                            &DeviceRecorder::Allocate, &DeviceRecorder::Free};

class RealDiskProbe : public ::testing::Test {
 protected:
  void SetUp() override { DeviceRecorder::current = &recorder; }
  void TearDown() override {
    EXPECT_EQ(recorder.closes, recorder.opens);
    EXPECT_EQ(recorder.frees, recorder.allocations);
    DeviceRecorder::current = nullptr;
  }
  int RunRecorded() { return IdentifyDisk(kSystemPlatformFamilyApi, DeviceRecorder::kApi, serial, model, firmware); }
  void ExpectUntouched() {
    EXPECT_EQ(serial, "keep serial");
    EXPECT_EQ(model, "keep model");
    EXPECT_EQ(firmware, "keep firmware");
  }
  DeviceRecorder recorder;
  std::string serial = "keep serial", model = "keep model", firmware = "keep firmware";
};

TEST_F(RealDiskProbe, WinesDiskDeviceAnswersNoMethod) {
  EXPECT_FALSE(GetDiskIdentity(serial, model, firmware));
  ExpectUntouched();

  EXPECT_EQ(RunRecorded(), 0);
  ExpectUntouched();
  // The device opens for methods 1, 3 and 4 and every exchange runs on it: the SMART
  // calls fail, and the descriptor Wine returns has no serial number, so method 3
  // rejects it.
  ASSERT_FALSE(recorder.opened.empty()) << "the prefix has no \\\\.\\PhysicalDrive0";
  EXPECT_EQ(recorder.opened[0], L"\\\\.\\PhysicalDrive0");
  EXPECT_GT(recorder.controls, 0);
}

TEST_F(RealDiskProbe, NoDiskPrefixOpensNothing) {
  EXPECT_FALSE(GetDiskIdentity(serial, model, firmware));
  ExpectUntouched();

  EXPECT_EQ(RunRecorded(), 0);
  ExpectUntouched();
  EXPECT_EQ(recorder.opens, 0);
  EXPECT_EQ(recorder.controls, 0);
}

}  // namespace
