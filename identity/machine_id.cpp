#include "identity/machine_id.h"

#include <windows.h>

#include <cstring>

#include "identity/compose.h"

// The area lives in its own image section marked shared, so that every process mapping
// this library file sees the same 20 bytes. It must be initialised data for the linker
// to give the section its contents and the shared attribute.
__attribute__((section(".shared"), shared)) SharedIdentity SharedIdentityArea = {{0}, 0};

// A process that dies, or hangs, between 0 -> 255 and the exchange to 1 would otherwise
// hold every later waiter forever. A composition normally takes well under a second;
// ten seconds leaves room for a slow disk or a loaded machine, yet an installer stuck
// behind a dead owner starts after seconds rather than never. Giving up too early costs
// little: the waiter composes into its own id and leaves the area alone (the state stays
// 255), and the same hardware and profile file give it the same identifier.
unsigned long g_identityWaitLimitMs = 10000;

CSeqIDGenerator::CSeqIDGenerator() { memset(id, 0, sizeof id); }

CSeqIDGenerator::~CSeqIDGenerator() {}

bool CSeqIDGenerator::GetSharedMachineGuid() {
  const long previous =
      InterlockedCompareExchange(&SharedIdentityArea.state, kIdentityComputing, kIdentityNotComputed);
  if (previous == kIdentityNotComputed) {
    ComposeMachineGuid();
    memcpy(id, SharedIdentityArea.machineGuid, sizeof id);
    InterlockedExchange(&SharedIdentityArea.state, kIdentityReady);
    return true;
  }

  const DWORD start = GetTickCount();
  while (SharedIdentityArea.state == kIdentityComputing) {
    if (GetTickCount() - start >= g_identityWaitLimitMs) {
      ComposeMachineGuidInto(id);
      return true;
    }
    SwitchToThread();
  }
  MemoryBarrier();
  memcpy(id, SharedIdentityArea.machineGuid, sizeof id);
  return true;
}

int GetMachineGuid(unsigned char* guid) {
  CSeqIDGenerator generator;
  if (!generator.GetSharedMachineGuid()) return 0;
  memcpy(guid, generator.id, sizeof generator.id);
  return 1;
}

int FormatMachineIdText(wchar_t* text) {
  unsigned char guid[16];
  if (!GetMachineGuid(guid) || !text) return 0;
  memset(text, 0, 33 * sizeof(wchar_t));
  static const wchar_t kDigits[] = L"0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[guid[i] >> 4];
    text[2 * i + 1] = kDigits[guid[i] & 0x0f];
  }
  return 1;
}
