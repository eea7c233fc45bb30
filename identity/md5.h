// MD5 message digest (RFC 1321). The library's own routine: the identity subsystem
// needs nothing from the platform's cryptography and must give the same digest on
// every system.
#pragma once
#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint32_t state[4];
  uint64_t length;            // bytes hashed so far
  unsigned char block[64];    // the partial block waiting for more input
};

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const void* data, size_t size);
void Md5Final(Md5Context& context, unsigned char digest[16]);

// One-shot form: the digest of size bytes at data (zero bytes included).
void Md5(const void* data, size_t size, unsigned char digest[16]);
