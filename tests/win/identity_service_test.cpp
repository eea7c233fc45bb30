// The identifier service within one process: the text, the shared area's states and its
// waiters (several processes: identity_area_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity/machine_id.h"
#include "identity_fixture.h"

using namespace identity_test;

namespace {

class Service : public ::testing::Test {
 protected:
  // Each test starts from a zeroed shared area, and the fake hardware reports one adapter, through
  // its info path, with the fixed address below; the destructor zeroes the area again and restores
  // the 10000 ms wait limit for later tests.
  Service() : none_(""), probes_(hw_) {
    memset(&SharedIdentityArea, 0, sizeof SharedIdentityArea);
    hw_.adapterByInfo = true;
    const unsigned char address[6] = {0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef};
    memcpy(hw_.address, address, 6);
  }
  ~Service() override {
    memset(&SharedIdentityArea, 0, sizeof SharedIdentityArea);
    g_identityWaitLimitMs = 10000;
  }

  // A ready area holds a stored identifier, so the formatting and lookup calls copy it instead of
  // querying the hardware.
  void SetReady(const unsigned char guid[16]) {
    memcpy(SharedIdentityArea.machineGuid, guid, 16);
    SharedIdentityArea.state = kIdentityReady;
  }

  AppDataOverride none_;  // no profile: the identifier is MD5 of the adapter text
  FakeHardware hw_;
  FakeProbes probes_;
  // The expected identifier as hex text: the MD5 of the lowercase address text built from the six
  // bytes above.
  const std::string composed_ = Md5Text("000c29abcdef");
};

TEST_F(Service, TextIsTwoLowercaseDigitsPerByteAndATerminator) {
  struct Case {
    unsigned char guid[16];
    const wchar_t* text;
  } cases[] = {
      {{0x00, 0xab, 0x0f, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xff},
       L"00ab0f102030405060708090a0b0c0ff"},
      {{}, L"00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SetReady(c.guid);
    // Prefilling 34 slots with 'X' shows the write size: 32 hex digits plus the terminator fill
    // indices 0 to 32, so index 33 must stay 'X'.
    wchar_t text[34];
    wmemset(text, L'X', 34);
    EXPECT_EQ(FormatMachineIdText(text), 1);
    EXPECT_EQ(std::wstring(text), c.text);
    EXPECT_EQ(text[33], L'X') << "33 characters are written, no more";
  }
  EXPECT_EQ(hw_.infoCalls, 0) << "a ready area is copied without composing";
}

TEST_F(Service, NullTextStillFillsTheArea) {
  EXPECT_EQ(FormatMachineIdText(nullptr), 0);
  EXPECT_EQ(SharedIdentityArea.state, kIdentityReady);
  EXPECT_EQ(HexText(SharedIdentityArea.machineGuid, 16), composed_);
  EXPECT_EQ(hw_.infoCalls, 1);

  unsigned char guid[16] = {};
  EXPECT_EQ(GetMachineGuid(guid), 1);
  EXPECT_EQ(HexText(guid, 16), composed_);
  EXPECT_EQ(hw_.infoCalls, 1);
}

DWORD WINAPI FirstCaller(void* guid) {
  GetMachineGuid(static_cast<unsigned char*>(guid));
  return 0;
}

TEST_F(Service, WaiterGetsTheFirstCallersIdentifierWithoutComposing) {
  // The fake signals this event while composing, and the 500 ms delay holds the area in the
  // computing state long enough for this thread to become a waiter.
  hw_.composing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  hw_.delayMs = 500;
  unsigned char first[16] = {};
  HANDLE thread = CreateThread(nullptr, 0, FirstCaller, first, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(hw_.composing, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(SharedIdentityArea.state, kIdentityComputing);

  unsigned char second[16] = {};
  EXPECT_EQ(GetMachineGuid(second), 1);
  EXPECT_EQ(SharedIdentityArea.state, kIdentityReady);
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
  CloseHandle(hw_.composing);

  EXPECT_EQ(hw_.infoCalls, 1);
  EXPECT_EQ(HexText(first, 16), composed_);
  EXPECT_EQ(HexText(second, 16), composed_);
}

// An owner that died in the computing state: after the wait limit the waiter composes
// for itself and leaves the area as it found it.
TEST_F(Service, WaiterBehindADeadOwnerComposesForItself) {
  // With no owner behind the computing state, the call waits out the whole 300 ms limit before
  // composing for itself.
  g_identityWaitLimitMs = 300;
  SharedIdentityArea.state = kIdentityComputing;
  const DWORD start = GetTickCount();
  unsigned char guid[16] = {};
  EXPECT_EQ(GetMachineGuid(guid), 1);
  EXPECT_GE(GetTickCount() - start, 300u);
  EXPECT_EQ(HexText(guid, 16), composed_);
  EXPECT_EQ(hw_.infoCalls, 1);
  EXPECT_EQ(SharedIdentityArea.state, kIdentityComputing);
  EXPECT_EQ(HexText(SharedIdentityArea.machineGuid, 16), std::string(32, '0'));
}

}  // namespace
