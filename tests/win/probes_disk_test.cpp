// Disk identity probe against a fake device layer that answers as the platform would and
// records every open, device-control call, close and heap block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "probes/disk_seams.h"

namespace {

using Bytes = std::string;

// Only whether the security and template arguments were non-null is recorded.
struct Open {
  std::wstring path;
  DWORD access, share, disposition, flags;
  bool security, templateFile;
};

struct Control {
  std::wstring path;
  DWORD code;
  Bytes in;  // the bytes the caller passed as input (inSize of them)
  DWORD inSize, outSize;
  // True only when the input pointer is non-null and equals the output pointer.
  bool inIsOut;  // one buffer for request and reply
};

// Tests set opens and answer to steer each call. Handles count up from 0x100, and only live
// handles are accepted by the device-control and close calls.
class FakeDisk {
 public:
  // Which device paths open; the default opens none.
  std::function<bool(const std::wstring&)> opens = [](const std::wstring&) { return false; };
  // Answers one device-control call: fills `out` and returns TRUE, or returns FALSE.
  std::function<BOOL(const Control&, unsigned char* out)> answer = [](const Control&, unsigned char*) {
    return FALSE;
  };
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  bool versionFails = false;
  bool allocationFails = false;

  std::vector<Open> openCalls;
  std::vector<Control> controls;
  int closes = 0, badCloses = 0, allocations = 0, frees = 0, badFrees = 0, versionCalls = 0;
  DWORD versionInfoSize = 0;
  std::map<HANDLE, std::wstring> openHandles;
  std::vector<void*> blocks;

  // Only successful opens advance nextHandle, so the distance from 0x100 is the number of
  // successful opens.
  int successfulOpens() const { return static_cast<int>(nextHandle - 0x100); }

  static FakeDisk* current;
  static const PlatformFamilyApi kFamily;
  static const DiskDeviceApi kDevice;

 private:
  uintptr_t nextHandle = 0x100;

  // The caller's dwOSVersionInfoSize is recorded first. On failure nothing is written, so the
  // platform id stays whatever the caller put there.
  static BOOL WINAPI FakeGetVersion(LPOSVERSIONINFOW info) {
    ++current->versionCalls;
    current->versionInfoSize = info->dwOSVersionInfoSize;
    if (current->versionFails) return FALSE;
    info->dwMajorVersion = 10;
    info->dwPlatformId = current->platformId;
    return TRUE;
  }
  static HANDLE WINAPI FakeCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    // Every open is recorded, including refused ones, so tests can check the full scan order.
    current->openCalls.push_back(
        {path, access, share, disposition, flags, security != nullptr, templateFile != nullptr});
    if (!current->opens(path)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE h = reinterpret_cast<HANDLE>(current->nextHandle++);
    current->openHandles[h] = path;
    return h;
  }
  static BOOL WINAPI FakeDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                     DWORD outSize, LPDWORD returned, LPOVERLAPPED) {
    // A call on an unknown handle fails with ERROR_INVALID_HANDLE and is not recorded.
    auto it = current->openHandles.find(device);
    if (it == current->openHandles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The input is captured before the answer runs, so an in-place request is still recorded as
    // sent.
    Control c{it->second, code, in ? Bytes(static_cast<const char*>(in), inSize) : Bytes(), inSize, outSize,
              in != nullptr && in == out};
    current->controls.push_back(c);
    // The fake answers into a scratch copy of the output size, as a driver fills the
    // caller's buffer only on success.
    std::vector<unsigned char> reply(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + outSize);
    if (!current->answer(c, reply.data())) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    std::memcpy(out, reply.data(), outSize);
    *returned = outSize;
    return TRUE;
  }
  static BOOL WINAPI FakeCloseHandle(HANDLE h) {
    if (current->openHandles.erase(h) == 0) {
      ++current->badCloses;
      return FALSE;
    }
    ++current->closes;
    return TRUE;
  }
  // A failed allocation is not counted, so frees must match only the blocks actually handed out.
  static LPVOID WINAPI FakeHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    if (current->allocationFails) return nullptr;
    ++current->allocations;
    void* p = ::HeapAlloc(heap, flags, size);
    current->blocks.push_back(p);
    return p;
  }
  // Only blocks handed out by FakeHeapAlloc are freed. Any other pointer counts as a bad free and
  // is left alone.
  static BOOL WINAPI FakeHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    for (auto it = current->blocks.begin(); it != current->blocks.end(); ++it) {
      if (*it == p) {
        current->blocks.erase(it);
        ++current->frees;
        return ::HeapFree(heap, flags, p);
      }
    }
    ++current->badFrees;
    return FALSE;
  }
};

FakeDisk* FakeDisk::current = nullptr;
const PlatformFamilyApi FakeDisk::kFamily = {&FakeDisk::FakeGetVersion};
const DiskDeviceApi FakeDisk::kDevice = {&FakeDisk::FakeCreateFile, &FakeDisk::FakeDeviceIoControl, &FakeDisk::FakeCloseHandle,
                                         &FakeDisk::FakeHeapAlloc, &FakeDisk::FakeHeapFree};

// For example, Drive(3) is \\.\PhysicalDrive3 and Port(3) is \\.\Scsi3:.
std::wstring Drive(int n) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(n); }
std::wstring Port(int n) { return L"\\\\.\\Scsi" + std::to_wstring(n) + L":"; }

// 512 bytes of IDENTIFY data holding the three texts as a drive stores them.
Bytes Identify(const Bytes& serial, const Bytes& model, const Bytes& firmware) {
  unsigned char block[kAtaIdentifySize];
  std::memset(block, ' ', sizeof(block));
  auto put = [&](int firstWord, const Bytes& text) {
    for (size_t i = 0; i < text.size(); ++i) block[2 * (firstWord + i / 2) + (i % 2 == 0 ? 1 : 0)] = text[i];
  };
  put(10, serial);
  put(27, model);
  put(23, firmware);
  return Bytes(reinterpret_cast<char*>(block), sizeof(block));
}

// A SENDCMDOUTPARAMS reply: cBufferSize, 12 bytes of driver status, the IDENTIFY data.
void PutSmartReply(unsigned char* out, uint32_t bufferSize, const Bytes& identify) {
  // Only the size field and the IDENTIFY data are written. The status bytes keep whatever the
  // caller's buffer held.
  std::memcpy(out, &bufferSize, 4);
  std::memcpy(out + kSmartIdentifyOffset, identify.data(), identify.size());
}

// Reads four bytes in host order, to match how the probe lays out its request words.
uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class DiskProbe : public ::testing::Test {
 protected:
  void SetUp() override { FakeDisk::current = &fake; }
  // These checks run after every test, so a path that leaks a handle or heap block fails here.
  void TearDown() override {
    // Every path closes what it opened and frees what it allocated.
    EXPECT_EQ(fake.closes, fake.successfulOpens());
    EXPECT_TRUE(fake.openHandles.empty());
    EXPECT_EQ(fake.badCloses, 0);
    EXPECT_EQ(fake.frees, fake.allocations);
    EXPECT_EQ(fake.badFrees, 0);
    FakeDisk::current = nullptr;
  }
  // Returns the number of the method that succeeded: 1 for the first SMART path, 3 for the storage
  // query, 4 for the command-only path, and 0 when none did.
  int Run() { return IdentifyDisk(FakeDisk::kFamily, FakeDisk::kDevice, serial, model, firmware); }
  void ExpectUntouched() {
    EXPECT_EQ(serial, "old serial");
    EXPECT_EQ(model, "old model");
    EXPECT_EQ(firmware, "old firmware");
  }
  std::vector<const Control*> ControlsTo(const std::wstring& path, DWORD code) const {
    std::vector<const Control*> found;
    for (const Control& c : fake.controls)
      if (c.path == path && c.code == code) found.push_back(&c);
    return found;
  }

  FakeDisk fake;
  std::string serial = "old serial", model = "old model", firmware = "old firmware";
};

// A non-NT platform id and a failed version call both give 0 before any device is opened. Each run
// makes one version call, offering a size of 276.
TEST_F(DiskProbe, OnlyTheNtFamilyIsProbed) {
  fake.opens = [](const std::wstring&) { return true; };
  fake.platformId = VER_PLATFORM_WIN32_WINDOWS;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(fake.versionInfoSize, 276u);
  fake.platformId = VER_PLATFORM_WIN32_NT;
  fake.versionFails = true;  // the id stays zero
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(fake.versionCalls, 2);
  EXPECT_TRUE(fake.openCalls.empty());
  ExpectUntouched();
}

// With nothing opening, every method scans device numbers 0 to 15 in turn, which gives 64 opens in
// the order of the table below.
TEST_F(DiskProbe, FourMethodsScanSixteenDevicesEachInOrder) {
  EXPECT_EQ(Run(), 0);
  ExpectUntouched();
  ASSERT_EQ(fake.openCalls.size(), 64u);
  struct Method {
    std::wstring (*path)(int);
    DWORD access, share;
  } methods[] = {
      {Drive, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {Port, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {Drive, 0, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {Drive, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (int m = 0; m < 4; ++m) {
    for (int n = 0; n < 16; ++n) {
      const Open& o = fake.openCalls[m * 16 + n];
      SCOPED_TRACE(testing::Message() << "method " << m + 1 << " device " << n);
      EXPECT_EQ(o.path, methods[m].path(n));
      EXPECT_EQ(o.access, methods[m].access);
      EXPECT_EQ(o.share, methods[m].share);
      EXPECT_EQ(o.disposition, static_cast<DWORD>(OPEN_EXISTING));
      EXPECT_EQ(o.flags, 0u);
      EXPECT_FALSE(o.security);
      EXPECT_FALSE(o.templateFile);
    }
  }
}

// The head byte follows the device number's parity: A0 for even and B0 for odd. The command is A1
// only for device 1, the device the map marks; the others get EC.
TEST_F(DiskProbe, SmartRequestBytesFollowDeviceParityAndDeviceMap) {
  // Drives 0..2 open; 0 and 1 refuse IDENTIFY, 2 answers. The map marks device 1 as a
  // packet device (bit 5).
  fake.opens = [](const std::wstring& p) { return p == Drive(0) || p == Drive(1) || p == Drive(2); };
  const Bytes identify = Identify("  S3Z9NB0K", "ACME DISK", "FW01");
  fake.answer = [&](const Control& c, unsigned char* out) -> BOOL {
    if (c.code == kSmartGetVersion) {
      out[3] = 0x20;
      return TRUE;
    }
    if (c.code == kSmartRcvDriveData && c.path == Drive(2)) {
      PutSmartReply(out, 512, identify);
      return TRUE;
    }
    return FALSE;
  };
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(serial, "  S3Z9NB0K");
  EXPECT_EQ(model, "ACME DISK");
  EXPECT_EQ(firmware, "FW01");
  // Drives 0 and 1 are tried and refused, and the scan stops at 2.
  EXPECT_EQ(fake.openCalls.size(), 3u);  // stops at the accepted device

  struct Expected {
    int device;
    uint8_t head, command;
  } expected[] = {{0, 0xA0, 0xEC}, {1, 0xB0, 0xA1}, {2, 0xA0, 0xEC}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.device);
    auto versions = ControlsTo(Drive(e.device), kSmartGetVersion);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]->inSize, 0u);
    EXPECT_EQ(versions[0]->outSize, 24u);
    auto requests = ControlsTo(Drive(e.device), kSmartRcvDriveData);
    ASSERT_EQ(requests.size(), 1u);
    const Control& r = *requests[0];
    EXPECT_EQ(r.inSize, 32u);
    EXPECT_EQ(r.outSize, 528u);
    Bytes want(32, '\0');
    // Bytes 0 and 1 hold 512 in little-endian order.
    want[0] = 0x00;  // cBufferSize 512
    want[1] = 0x02;
    want[5] = 1;  // bSectorCountReg
    want[9] = static_cast<char>(e.head);
    want[10] = static_cast<char>(e.command);
    want[12] = static_cast<char>(e.device);
    EXPECT_EQ(r.in, want);
  }
}

TEST_F(DiskProbe, SmartPacketCommandOnlyForDevicesZeroToThree) {
  fake.opens = [](const std::wstring& p) { return p.find(L"PhysicalDrive") != std::wstring::npos; };
  fake.answer = [](const Control& c, unsigned char* out) -> BOOL {
    if (c.code != kSmartGetVersion) return FALSE;
    out[3] = 0xFF;
    return TRUE;
  };
  // With map 0xFF, devices 0 to 3 get the A1 command and 4 to 15 get EC.
  EXPECT_EQ(Run(), 0);
  for (int n = 0; n < 16; ++n) {
    auto requests = ControlsTo(Drive(n), kSmartRcvDriveData);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(static_cast<uint8_t>(requests[0]->in[10]), n < 4 ? 0xA1 : 0xEC) << n;
  }
}

TEST_F(DiskProbe, SmartAcceptsBufferSizeAbove46) {
  // The reply's size field decides acceptance. 0 and 46 are refused, while 47 and 0x80000000 are
  // accepted.
  for (uint32_t size : {0u, 46u, 47u, 0x80000000u}) {
    SCOPED_TRACE(size);
    fake.opens = [](const std::wstring& p) { return p == Drive(0); };
    fake.answer = [&](const Control& c, unsigned char* out) -> BOOL {
      if (c.code == kSmartGetVersion) {
        out[3] = 1;
        return TRUE;
      }
      // The input size of 32 separates the IDENTIFY request from the version call, which sends no
      // input.
      if (c.inSize == 32) {
        PutSmartReply(out, size, Identify("SN", "MODEL", "FW"));
        return TRUE;
      }
      return FALSE;
    };
    EXPECT_TRUE(IdentifyBySmart(FakeDisk::kDevice, serial, model, firmware) == (size > 46));
  }
}

TEST_F(DiskProbe, ZeroDeviceMapSkipsMethodOneButMethodFourStillAnswers) {
  fake.opens = [](const std::wstring& p) { return p == Drive(0); };
  const Bytes identify = Identify("SERIAL4", "MODEL4", "FW4");
  fake.answer = [&](const Control& c, unsigned char* out) -> BOOL {
    // TRUE without writing leaves the map byte zero. Method 1 then skips IDENTIFY, method 2 opens
    // no port, and method 3's query fails.
    if (c.code == kSmartGetVersion) return TRUE;  // map 0
    if (c.code == kSmartRcvDriveData) {
      PutSmartReply(out, 512, identify);
      return TRUE;
    }
    return FALSE;  // the storage query fails
  };
  EXPECT_EQ(Run(), 4);
  EXPECT_EQ(serial, "SERIAL4");
  EXPECT_EQ(model, "MODEL4");
  EXPECT_EQ(firmware, "FW4");

  // Method 1 never sent IDENTIFY; method 4 sent its 33 bytes in the 545-byte heap buffer.
  auto requests = ControlsTo(Drive(0), kSmartRcvDriveData);
  ASSERT_EQ(requests.size(), 1u);
  // The 33-byte request is all zero except the command EC at byte 10, and it goes out in place in
  // the 545-byte buffer.
  Bytes want(33, '\0');
  want[10] = static_cast<char>(0xEC);
  EXPECT_EQ(requests[0]->in, want);
  EXPECT_EQ(requests[0]->outSize, 545u);
  EXPECT_TRUE(requests[0]->inIsOut);
  EXPECT_EQ(fake.allocations, 1);
}

TEST_F(DiskProbe, CommandOnlySkipsFailedVersionAndFailedAllocation) {
  fake.opens = [](const std::wstring& p) { return p == Drive(0) || p == Drive(1); };
  fake.answer = [](const Control& c, unsigned char* out) -> BOOL {
    if (c.code == kSmartGetVersion) return c.path == Drive(1);
    if (c.code == kSmartRcvDriveData && c.inSize == 33) {
      PutSmartReply(out, 512, Identify("SN1", "M1", "F1"));
      return TRUE;
    }
    return FALSE;
  };
  // With the allocation failing, drive 1 passes its version call but never sends IDENTIFY, and
  // drive 0 fails at its version call.
  fake.allocationFails = true;
  EXPECT_FALSE(IdentifyBySmartCommandOnly(FakeDisk::kDevice, serial, model, firmware));
  ExpectUntouched();
  EXPECT_TRUE(ControlsTo(Drive(1), kSmartRcvDriveData).empty());

  fake.allocationFails = false;
  EXPECT_TRUE(IdentifyBySmartCommandOnly(FakeDisk::kDevice, serial, model, firmware));
  EXPECT_EQ(serial, "SN1");
  EXPECT_TRUE(ControlsTo(Drive(0), kSmartRcvDriveData).empty());  // its version call failed
}

TEST_F(DiskProbe, CommandOnlyFreesTheBufferWhenTheReplyIsRejected) {
  fake.opens = [](const std::wstring& p) { return p == Drive(0) || p == Drive(5); };
  fake.answer = [](const Control& c, unsigned char* out) -> BOOL {
    if (c.code == kSmartGetVersion) return TRUE;
    // Drive 0's IDENTIFY fails and drive 5's reply reports a size of only 46. Each drive had its
    // own buffer, and TearDown checks that both were freed.
    if (c.code == kSmartRcvDriveData && c.path == Drive(0)) return FALSE;
    if (c.code == kSmartRcvDriveData) {
      PutSmartReply(out, 46, Identify("SN", "M", "F"));
      return TRUE;
    }
    return FALSE;
  };
  EXPECT_FALSE(IdentifyBySmartCommandOnly(FakeDisk::kDevice, serial, model, firmware));
  EXPECT_EQ(fake.allocations, 2);
}

// Method 2: both drives of a port are asked; the later accepted drive wins.
TEST_F(DiskProbe, MiniportAsksBothDrivesOfAPort) {
  struct Case {
    const char* what;
    bool drive0, drive1;
    bool accepted;
    const char* serial;
  } cases[] = {
      {"drive 0 answers, drive 1 fails", true, false, true, "DRIVE0"},
      {"both answer: drive 1's texts", true, true, true, "DRIVE1"},
      {"only drive 1", false, true, true, "DRIVE1"},
      {"neither", false, false, false, "old serial"},
  };
  // Each case clears the recorded calls and resets the serial. Only Port(3) opens, so exactly two
  // requests are sent, one for each drive of the port.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.controls.clear();
    serial = "old serial";
    fake.opens = [](const std::wstring& p) { return p == Port(3); };
    fake.answer = [&](const Control& call, unsigned char* out) -> BOOL {
      if (call.code != kIoctlScsiMiniport) return FALSE;
      // Byte 40 is byte 12 of the command that follows the 28-byte header, where the drive number
      // sits.
      const int drive = static_cast<unsigned char>(call.in[40]);
      if ((drive == 0 && !c.drive0) || (drive == 1 && !c.drive1)) return FALSE;
      const Bytes identify = Identify(drive == 0 ? "DRIVE0" : "DRIVE1", "MINIPORT DISK", "FW");
      std::memcpy(out + kMiniportIdentifyOffset, identify.data(), identify.size());
      return TRUE;
    };
    EXPECT_EQ(IdentifyByScsiMiniport(FakeDisk::kDevice, serial, model, firmware), c.accepted);
    EXPECT_EQ(serial, c.serial);

    ASSERT_EQ(fake.controls.size(), 2u);
    for (int d = 0; d < 2; ++d) {
      const Control& r = fake.controls[d];
      EXPECT_EQ(r.inSize, 60u);
      EXPECT_EQ(r.outSize, 557u);
      EXPECT_TRUE(r.inIsOut);
      // The 28-byte header holds 28, "SCSIDISK", 10000, the control code 0x1B0501, 0 and 529 in
      // that order. It is followed by 32 command bytes that are zero apart from EC and the drive
      // number.
      EXPECT_EQ(U32(r.in, 0), 28u);
      EXPECT_EQ(r.in.substr(4, 8), "SCSIDISK");
      EXPECT_EQ(U32(r.in, 12), 10000u);
      EXPECT_EQ(U32(r.in, 16), 0x1B0501u);
      EXPECT_EQ(U32(r.in, 20), 0u);
      EXPECT_EQ(U32(r.in, 24), 529u);
      Bytes rest = r.in.substr(28);
      EXPECT_EQ(static_cast<unsigned char>(rest[10]), 0xEC);
      EXPECT_EQ(rest[12], d);
      rest[10] = rest[12] = 0;
      EXPECT_EQ(rest, Bytes(32, '\0'));
    }
  }
}

TEST_F(DiskProbe, MiniportRejectsZeroByte54EvenWithASerial) {
  fake.opens = [](const std::wstring& p) { return p == Port(0); };
  fake.answer = [](const Control& c, unsigned char* out) -> BOOL {
    if (c.code != kIoctlScsiMiniport) return FALSE;
    // The model starts at word 27, so its first two characters swap into bytes 55 and 54.
    Bytes identify = Identify("HAS-SERIAL", "XY", "FW");  // model "XY": 'Y' is byte 54
    identify[54] = 0;
    std::memcpy(out + kMiniportIdentifyOffset, identify.data(), identify.size());
    return TRUE;
  };
  EXPECT_FALSE(IdentifyByScsiMiniport(FakeDisk::kDevice, serial, model, firmware));
  ExpectUntouched();
}

// A STORAGE_DEVICE_DESCRIPTOR with product, revision and serial texts.
void PutDescriptor(unsigned char* out, const Bytes& model, const Bytes& firmware, const Bytes& serial) {
  // Offsets 16, 20 and 24 point to zero-terminated texts placed at 100, 300 and 500.
  uint32_t offsets[3] = {100, 300, 500};
  std::memcpy(out + 16, &offsets[0], 4);
  std::memcpy(out + 20, &offsets[1], 4);
  std::memcpy(out + 24, &offsets[2], 4);
  std::memcpy(out + 100, model.c_str(), model.size() + 1);
  std::memcpy(out + 300, firmware.c_str(), firmware.size() + 1);
  std::memcpy(out + 500, serial.c_str(), serial.size() + 1);
}

TEST_F(DiskProbe, StorageQueryAnswersWhenSmartAndMiniportFail) {
  fake.opens = [](const std::wstring& p) { return p == Drive(1) || p == Drive(2); };
  fake.answer = [](const Control& c, unsigned char* out) -> BOOL {
    if (c.code != kIoctlStorageQueryProperty) return FALSE;
    // Drive 1's serial does not pass the test; drive 2's does.
    PutDescriptor(out, "  ZX500 DISK  ", "20202020", c.path == Drive(1) ? "-" : "31423344");
    return TRUE;
  };
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(serial, "B1D3");
  EXPECT_EQ(model, "ZX500 DISK");
  EXPECT_EQ(firmware, "    ");

  auto queries = ControlsTo(Drive(1), kIoctlStorageQueryProperty);
  ASSERT_EQ(queries.size(), 1u);
  // The query sends 12 zero bytes and offers 2048 bytes for the reply.
  EXPECT_EQ(queries[0]->in, Bytes(12, '\0'));
  EXPECT_EQ(queries[0]->outSize, 2048u);
  EXPECT_TRUE(ControlsTo(Drive(3), kIoctlStorageQueryProperty).empty());
}

TEST_F(DiskProbe, EarlierMethodWins) {
  // Every device opens and every method would answer, but method 1 accepts drive 0 at once, so
  // only one open happens.
  fake.opens = [](const std::wstring&) { return true; };
  fake.answer = [](const Control& c, unsigned char* out) -> BOOL {
    if (c.code == kSmartGetVersion) {
      out[3] = 1;
      return TRUE;
    }
    if (c.code == kSmartRcvDriveData) {
      PutSmartReply(out, 512, Identify("SMART", "SMART MODEL", "S1"));
      return TRUE;
    }
    if (c.code == kIoctlStorageQueryProperty) {
      PutDescriptor(out, "QUERY MODEL", "Q1", "QUERY");
      return TRUE;
    }
    return FALSE;
  };
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(serial, "SMART");
  EXPECT_EQ(fake.openCalls.size(), 1u);
}

TEST_F(DiskProbe, SendSmartIdentifyRefusesWithoutSending) {
  fake.opens = [](const std::wstring&) { return true; };
  // The device is opened through kDevice directly, so it must be closed at the end to keep
  // TearDown's counts balanced.
  HANDLE device = FakeDisk::kDevice.createFile(L"\\\\.\\PhysicalDrive0", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  unsigned char request[kSmartRequestSize] = {}, reply[kSmartReplySize] = {};
  DWORD returned = 0;
  // An invalid handle and each null pointer are refused before anything is sent or written into
  // the request.
  EXPECT_FALSE(SendSmartIdentify(FakeDisk::kDevice, INVALID_HANDLE_VALUE, 0, 0xEC, request, reply, &returned));
  EXPECT_FALSE(SendSmartIdentify(FakeDisk::kDevice, device, 0, 0xEC, nullptr, reply, &returned));
  EXPECT_FALSE(SendSmartIdentify(FakeDisk::kDevice, device, 0, 0xEC, request, nullptr, &returned));
  EXPECT_FALSE(SendSmartIdentify(FakeDisk::kDevice, device, 0, 0xEC, request, reply, nullptr));
  EXPECT_TRUE(fake.controls.empty());
  EXPECT_EQ(request[10], 0);  // nothing filled either
  fake.answer = [](const Control&, unsigned char*) -> BOOL { return TRUE; };
  // The odd device number 7 gives head B0, and returned is the 528-byte reply size.
  EXPECT_TRUE(SendSmartIdentify(FakeDisk::kDevice, device, 7, 0xEC, request, reply, &returned));
  EXPECT_EQ(returned, 528u);
  EXPECT_EQ(request[9], 0xB0);
  FakeDisk::kDevice.closeHandle(device);
}

}  // namespace
