/*
 * Gathers the hardware components through the replaceable probe table, digests them, and then
 * decides between the identifier stored in the profile file and a newly computed one. The order is
 * GatherIdentityComponents, then OpenIdentityProfile, then MatchIdentityProfile when an existing
 * file was opened, and otherwise ComputeMachineGuid followed by WriteIdentityProfile. A
 * CompositionTrace records each step; when the caller passes none, a local trace is used instead.
 */
#include "identity/compose.h"

#include <windows.h>

#include <cstring>

#include "identity/machine_id.h"
#include "identity/profile.h"
#include "probes/adapter_probe.h"
#include "probes/disk_probe.h"

const IdentityProbes kRealIdentityProbes = {GetMacAddressByAdaptersInfo, GetMacAddressByNetBios,
                                            GetDiskIdentity, GetProcessorBrand};
// Starts as a copy of the real probes, so replacing an entry changes only this table.
IdentityProbes g_identityProbes = kRealIdentityProbes;

namespace {

void Cpuid(unsigned int leaf, unsigned char out[16]) {
  unsigned int a, b, c, d;
  // The brand leaves are asked for directly, without asking for the highest extended
  // leaf first: identifiers already stored on machines were composed that way.
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(0));
  // Lays out EAX, EBX, ECX and EDX in that order, each little-endian, which is the byte order
  // ProcessorBrandFromLeaves reads.
  const unsigned int regs[4] = {a, b, c, d};
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 4; ++i) out[4 * r + i] = static_cast<unsigned char>(regs[r] >> (8 * i));
}

}  // namespace

bool GetProcessorBrand(std::string& brand) {
  unsigned char leaves[48] = {};
  // Three leaves of 16 bytes fill the 48-byte buffer, leaf 0x80000002 first.
  for (unsigned int k = 0; k < 3; ++k) Cpuid(0x80000002u + k, leaves + 16 * k);
  return ProcessorBrandFromLeaves(leaves, brand);
}

void GatherIdentityComponents(IdentityComponents& c) {
  memset(c.address, 0, sizeof c.address);
  // NetBIOS runs only when the adapter-information probe fails, and the fallback is used only when
  // both fail.
  if (!g_identityProbes.adaptersInfo(c.address) && !g_identityProbes.netBios(c.address))
    memcpy(c.address, FallbackAdapterAddress, sizeof c.address);

  c.serial.clear();
  c.model.clear();
  c.firmware.clear();
  // The strings are cleared first, so a failing probe leaves them empty.
  c.diskAvailable = g_identityProbes.diskIdentity(c.serial, c.model, c.firmware);

  c.processorBrand.clear();
  c.processorAvailable = g_identityProbes.processorBrand(c.processorBrand);

  // Digesting must follow every probe because it reads both availability flags.
  DigestIdentityComponents(c);
}

bool ComposeMachineGuidInto(unsigned char* guid, CompositionTrace* trace) {
  CompositionTrace local;
  CompositionTrace& t = trace ? *trace : local;
  IdentityComponents& c = t.components;
  GatherIdentityComponents(c);

  HANDLE file = OpenIdentityProfile(t.profileStatus, t.profilePath);
  // Reset here because MatchIdentityProfile only ever sets it to true.
  t.appendProcessorBrand = false;
  if (file != INVALID_HANDLE_VALUE && t.profileStatus == kProfileExisting) {
    t.matchTried = true;
    // The adapter always counts as available, since an address exists even when it is the
    // fallback.
    if (MatchIdentityProfile(t.profilePath, c.adapterDigest, c.diskDigest, c.processorDigest,
                             true, c.diskAvailable, c.processorAvailable, t.appendProcessorBrand,
                             guid, &t.judgement)) {
      // guid already holds the stored bytes that MatchIdentityProfile copied.
      t.storedIdentifierUsed = true;
      CloseHandle(file);
      return true;
    }
  }

  // Also overwrites stored bytes that were copied into guid when a later rule step refused the
  // match.
  ComputeMachineGuid(c, t.appendProcessorBrand, guid);
  if (file != INVALID_HANDLE_VALUE) {
    WriteIdentityProfile(file, t.profilePath, c.adapterDigest, c.diskDigest, c.processorDigest,
                         guid);
    t.profileWritten = true;
    CloseHandle(file);
  }
  return true;
}

bool ComposeMachineGuid() { return ComposeMachineGuidInto(SharedIdentityArea.machineGuid); }
