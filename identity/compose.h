// Identity composition: gathers the hardware components, digests them, consults the
// profile file and leaves the machine identifier where the caller asks for it.
#pragma once
#include <string>

#include "identity/identity_core.h"

// The hardware readers the composition calls. They default to the real probes; tests
// and the diagnostic program may replace entries.
struct IdentityProbes {
  bool (*adaptersInfo)(unsigned char address[6]);
  bool (*netBios)(unsigned char address[6]);
  bool (*diskIdentity)(std::string& serial, std::string& model, std::string& firmware);
  bool (*processorBrand)(std::string& brand);
};
extern IdentityProbes g_identityProbes;
extern const IdentityProbes kRealIdentityProbes;

// The processor brand text from CPUID leaves 0x80000002..0x80000004 (at most 48 bytes,
// no zero byte). Returns true when it is not empty.
bool GetProcessorBrand(std::string& brand);

// Runs the probes in their order (adapter information, NetBIOS only when that fails, the
// fallback address when both fail; disk; processor) and digests the results.
void GatherIdentityComponents(IdentityComponents& components);

// How one composition went; the diagnostic program and the tests read it.
struct CompositionTrace {
  IdentityComponents components;
  int profileStatus = 0;
  char profilePath[261] = {};
  bool matchTried = false;
  ProfileJudgement judgement;
  bool appendProcessorBrand = false;
  bool storedIdentifierUsed = false;
  bool profileWritten = false;
};

// Composes the identifier into guid (16 bytes): the stored one when the profile matches,
// otherwise MD5 of the identity text, after which the profile is rewritten whenever a
// handle was obtained. Always leaves 16 bytes and returns true.
bool ComposeMachineGuidInto(unsigned char* guid, CompositionTrace* trace = nullptr);

// The composition for the shared identifier area: its MachineGuid receives the result.
bool ComposeMachineGuid();
