// Machine identifier service: the entry into the machine-identity subsystem.
#pragma once
// Fills text (33 wide characters) with the machine identifier as 32 lowercase
// hexadecimal digits and a terminating zero. Returns 1 when the text was filled, 0 when
// text is null (the buffer is then not touched).
int FormatMachineIdText(wchar_t* text);

// Fills guid (16 bytes) with the machine identifier, composing it first when this is the
// first caller among all processes that have the library loaded. Returns 1.
int GetMachineGuid(unsigned char* guid);

// States of the shared area.
const long kIdentityNotComputed = 0;
const long kIdentityComputing = 255;
const long kIdentityReady = 1;

// 20 bytes seen by every process that has the library loaded: the identifier, then the
// state word (changed only by compare-and-exchange 0 -> 255 and exchange -> 1).
struct SharedIdentity {
  unsigned char machineGuid[16];
  volatile long state;
};
static_assert(sizeof(SharedIdentity) == 20, "the shared area is 20 bytes");
extern SharedIdentity SharedIdentityArea;

// How long a waiter lets another caller stay in the computing state before it composes
// the identifier for itself, in milliseconds (see machine_id.cpp).
extern unsigned long g_identityWaitLimitMs;

class CSeqIDGenerator {
 public:
  CSeqIDGenerator();
  virtual ~CSeqIDGenerator();

  // Fills id from the shared area, composing the identifier first when this caller
  // moved the state from 0 to 255. Returns true.
  bool GetSharedMachineGuid();

  unsigned char id[16];
};
