// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps, the length
// in bits appended little-endian after the padding.
#include "identity/md5.h"

#include <cstring>

namespace {

// The shifts come only from kShift (4 to 23), so neither shift ever reaches 32.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads the bytes explicitly, so the word is the same on any host byte order.
inline uint32_t LoadLittle(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLittle(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The sine table T[i] = floor(abs(sin(i + 1)) * 2^32).
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts, four per round.
const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittle(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    // The 64 steps fall into four rounds of 16 steps, each round with its own mixing function and
    // word order.
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      // For example, step 16 gives k = (5*16+1) % 16 = 1, and step 17 gives k = 6.
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d;          k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d);      k = (7 * i) % 16; break;
    }
    const uint32_t rotated = RotateLeft(a + f + x[k] + kSine[i], kShift[round][i % 4]);
    // Rotates the four working words, so each step's new value becomes b and the old b moves to c.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Adds this block's result to the chaining value, which is then carried into the next block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void Md5Init(Md5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.length = 0;
  memset(context.block, 0, sizeof context.block);
}

void Md5Update(Md5Context& context, const void* data, size_t size) {
  const unsigned char* in = static_cast<const unsigned char*>(data);
  // The bytes already waiting in block, because length counts every byte fed so far.
  size_t used = static_cast<size_t>(context.length % 64);
  context.length += size;
  // A partly filled block is completed first; otherwise the waiting bytes would be skipped.
  if (used != 0) {
    const size_t take = size < 64 - used ? size : 64 - used;
    memcpy(context.block + used, in, take);
    in += take;
    size -= take;
    used += take;
    // Still short of 64 bytes: everything stays buffered until more input or Md5Final.
    if (used < 64) return;
    Transform(context.state, context.block);
  }
  // Whole blocks are hashed straight from the input without being copied.
  while (size >= 64) {
    Transform(context.state, in);
    in += 64;
    size -= 64;
  }
  if (size != 0) memcpy(context.block, in, size);
}

void Md5Final(Md5Context& context, unsigned char digest[16]) {
  // Padding: one 0x80 byte, zeros up to 56 bytes into a block, then the bit length.
  unsigned char tail[72] = {0x80};
  const size_t used = static_cast<size_t>(context.length % 64);
  // For example, used 10 gives padding 46, so 10+46+8 = 64; used 60 gives padding 60, so 60+60+8 =
  // 128, two blocks.
  const size_t padding = used < 56 ? 56 - used : 120 - used;
  // Taken before Md5Update, which adds the padding to length.
  const uint64_t bits = context.length * 8;
  for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<unsigned char>(bits >> (8 * i));
  Md5Update(context, tail, padding + 8);
  for (int i = 0; i < 4; ++i) StoreLittle(digest + 4 * i, context.state[i]);
  // Clears the context, so it must be initialised again before reuse.
  memset(&context, 0, sizeof context);
}

void Md5(const void* data, size_t size, unsigned char digest[16]) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, data, size);
  Md5Final(context, digest);
}
