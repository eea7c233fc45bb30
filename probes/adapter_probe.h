// Network adapter address probes. Each fills a 6-byte address in the platform's order and
// returns true when the address it leaves is not all zero.
#pragma once

bool GetMacAddressByAdaptersInfo(unsigned char address[6]);
bool GetMacAddressByNetBios(unsigned char address[6]);
// Preference rank 0..3 of an adapter (lower is better) from its registry connection entry.
int GetAdapterConnectionRank(const char* adapterName);
