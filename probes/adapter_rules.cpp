// Rank and selection rules of the adapter address probe.
#include "probes/adapter_rules.h"

#include <cstring>

void FormatConnectionKey(char* key, const char* adapterName) {
  static const char kSuffix[] = "\\Connection";
  const size_t kMaxCharacters = kConnectionKeySize - 2;
  std::memset(key, 0, kConnectionKeySize);
  size_t n = 0;
  for (const char* p = adapterName; *p != 0 && n < kMaxCharacters; ++p) key[n++] = *p;
  for (const char* p = kSuffix; *p != 0 && n < kMaxCharacters; ++p) key[n++] = *p;
}

int AdapterRankFromValues(uint32_t mediaSubType, const char* pnpInstanceId) {
  const bool onPci = std::strncmp(pnpInstanceId, "PCI", 3) == 0;
  if (mediaSubType == 1) return onPci ? 0 : 2;
  if (mediaSubType == 2) return 1;
  return kWorstAdapterRank;
}

bool IsZeroAddress(const unsigned char address[6]) {
  for (int i = 0; i < 6; ++i)
    if (address[i] != 0) return false;
  return true;
}

bool SelectAdapterAddress(const AdapterCandidate* adapters, size_t count, unsigned char address[6],
                          int* chosen) {
  unsigned char choice[6] = {};
  int bestRank = kWorstAdapterRank;
  int taken = -1;
  for (size_t i = 0; i < count; ++i) {
    const AdapterCandidate& a = adapters[i];
    const bool replaceable = a.type == kAdapterTypeEthernet || a.type == kAdapterTypePpp;
    if (IsZeroAddress(choice) || (replaceable && a.rank < bestRank)) {
      std::memcpy(choice, a.address, 6);
      bestRank = a.rank;
      taken = static_cast<int>(i);
    }
  }
  std::memcpy(address, choice, 6);
  if (chosen) *chosen = taken;
  return !IsZeroAddress(choice);
}
