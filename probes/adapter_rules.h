// Portable half of the adapter address probe: the rank of an adapter's connection entry
// and the rule that picks one adapter out of the platform's list. The Windows half
// (adapter_probe.cpp) reads the list and the registry values and hands them here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kAdapterTypeEthernet = 6;  // MIB_IF_TYPE_ETHERNET
constexpr uint32_t kAdapterTypePpp = 23;      // MIB_IF_TYPE_PPP
constexpr int kWorstAdapterRank = 3;

// The network class key under HKEY_LOCAL_MACHINE; one "<adapter name>\Connection"
// subkey per adapter below it.
constexpr const char* kNetworkClassKey =
    "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr size_t kConnectionKeySize = 260;

// One adapter of the list as the selection sees it. Name and description are carried for
// the diagnostic program; the selection uses type, rank and address.
struct AdapterCandidate {
  std::string name;
  std::string description;
  uint32_t type = 0;
  int rank = kWorstAdapterRank;
  unsigned char address[6] = {};
};

// Writes "<adapterName>\Connection" into the 260-byte `key`, zero-filled first, with at
// most 258 characters: a longer name is cut, and the text always ends in a zero byte.
void FormatConnectionKey(char* key, const char* adapterName);

// Rank 0..3 from the two values of a connection entry that could both be read:
// MediaSubType 1 on the PCI bus ("PnpInstanceID" beginning with "PCI", case-sensitive) 0,
// MediaSubType 2 1, MediaSubType 1 elsewhere 2, anything else 3.
int AdapterRankFromValues(uint32_t mediaSubType, const char* pnpInstanceId);

// Walks the adapters in list order and leaves the chosen address in `address` (all zero
// when none was chosen). The first adapter is taken whatever its type and rank, and so is
// every adapter while the chosen address is all zero; after that an adapter replaces the
// choice only when it is Ethernet or PPP and strictly better ranked than the best so far.
// Returns true when the address is not all zero; `chosen` (optional) receives the index of
// the adapter last taken, -1 when the list is empty.
bool SelectAdapterAddress(const AdapterCandidate* adapters, size_t count, unsigned char address[6],
                          int* chosen = nullptr);

bool IsZeroAddress(const unsigned char address[6]);
