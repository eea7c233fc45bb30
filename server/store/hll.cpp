#include "server/store/hll.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace palvex {

namespace {

constexpr size_t kRegisters = size_t{1} << kHllPrecision;
constexpr int kHashBitsLeft = 64 - kHllPrecision;  // q in Ertl's paper
constexpr int kMaxRank = kHashBitsLeft + 1;         // all q remaining bits zero
// The sparse list goes dense once it would take more memory than the registers.
constexpr size_t kSparseMax = kRegisters / sizeof(uint32_t);

// Encoded forms. The format byte names both the layout and the precision: a sketch of
// another precision or packing gets a new value, and an old server refuses it.
constexpr uint8_t kFormatSparse = 0x01;  // then per register in use: index (2 bytes, big
                                         // endian), rank (1 byte); indexes increasing
constexpr uint8_t kFormatDense = 0x02;   // then 2^p bytes, register i's rank at i
constexpr size_t kSparseEntryBytes = 3;
static_assert(kHllPrecision <= 16, "the sparse encoding holds a register index in 2 bytes");

// ---- XXH64 (seed 0) ----
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

uint64_t RotateLeft(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// Little-endian reads built from single bytes, so that the hash is the same on any machine.
uint64_t ReadLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t Round(uint64_t acc, uint64_t input) {
  acc += input * kPrime2;
  acc = RotateLeft(acc, 31);
  return acc * kPrime1;
}

uint64_t MergeRound(uint64_t acc, uint64_t lane) {
  acc ^= Round(0, lane);
  return acc * kPrime1 + kPrime4;
}

// ---- Ertl's improved raw estimator ----

// sigma(x) = x + sum_{k>=1} x^(2^k) 2^(k-1), infinite at x = 1. x^(2^k) falls
// double-exponentially: even at x = 1 - 2^-16 the sum stops changing within ~30 terms.
double Sigma(double x) {
  if (x >= 1.0) return std::numeric_limits<double>::infinity();
  double y = 1.0;
  double z = x;
  for (int k = 0; k < 100; ++k) {
    x *= x;
    const double before = z;
    z += x * y;
    y += y;
    if (z == before) break;
  }
  return z;
}

// tau(x) = (1 - x - sum_{k>=1} (1 - x^(2^-k))^2 2^-k) / 3, zero at 0 and 1. The terms
// shrink at least fourfold each step once x^(2^-k) is near 1.
double Tau(double x) {
  if (x <= 0.0 || x >= 1.0) return 0.0;
  double y = 1.0;
  double z = 1.0 - x;
  for (int k = 0; k < 200; ++k) {
    x = std::sqrt(x);
    const double before = z;
    y *= 0.5;
    z -= (1.0 - x) * (1.0 - x) * y;
    if (z == before) break;
  }
  return z / 3.0;
}

// Register-wise max of two register arrays. Plain byte loop over a fixed length with no
// aliasing, which GCC and Clang turn into vector max instructions at -O2; this runs once
// per stored day sketch a query covers.
void MaxInto(uint8_t* __restrict__ dst, const uint8_t* __restrict__ src) {
  for (size_t i = 0; i < kRegisters; ++i) dst[i] = std::max(dst[i], src[i]);
}

// The largest register value of an encoded dense body (a vectorisable reduction).
uint8_t MaxRegister(const uint8_t* regs) {
  uint8_t largest = 0;
  for (size_t i = 0; i < kRegisters; ++i) largest = std::max(largest, regs[i]);
  return largest;
}

size_t NonZero(const uint8_t* regs) {
  size_t count = 0;
  for (size_t i = 0; i < kRegisters; ++i) count += regs[i] != 0;
  return count;
}

void AppendSparseEntry(std::string* out, uint32_t index, uint8_t rank) {
  out->push_back(static_cast<char>(index >> 8));
  out->push_back(static_cast<char>(index & 0xFF));
  out->push_back(static_cast<char>(rank));
}

}  // namespace

uint64_t HashMachineId(std::string_view id) {
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  const auto* const end = p + id.size();
  uint64_t h;
  if (id.size() >= 32) {
    uint64_t v1 = kPrime1 + kPrime2;
    uint64_t v2 = kPrime2;
    uint64_t v3 = 0;
    uint64_t v4 = 0 - kPrime1;
    for (; end - p >= 32; p += 32) {
      v1 = Round(v1, ReadLe(p, 8));
      v2 = Round(v2, ReadLe(p + 8, 8));
      v3 = Round(v3, ReadLe(p + 16, 8));
      v4 = Round(v4, ReadLe(p + 24, 8));
    }
    h = RotateLeft(v1, 1) + RotateLeft(v2, 7) + RotateLeft(v3, 12) + RotateLeft(v4, 18);
    h = MergeRound(h, v1);
    h = MergeRound(h, v2);
    h = MergeRound(h, v3);
    h = MergeRound(h, v4);
  } else {
    h = kPrime5;
  }
  h += static_cast<uint64_t>(id.size());
  for (; end - p >= 8; p += 8) {
    h ^= Round(0, ReadLe(p, 8));
    h = RotateLeft(h, 27) * kPrime1 + kPrime4;
  }
  if (end - p >= 4) {
    h ^= ReadLe(p, 4) * kPrime1;
    h = RotateLeft(h, 23) * kPrime2 + kPrime3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= *p * kPrime5;
    h = RotateLeft(h, 11) * kPrime1;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

HllSketch HllSketch::Dense() {
  HllSketch sketch;
  sketch.dense_.assign(kRegisters, 0);
  return sketch;
}

void HllSketch::Add(uint64_t hash) {
  const auto index = static_cast<uint32_t>(hash >> kHashBitsLeft);
  // A set bit just below the remaining bits caps the count of leading zeros at q, so that
  // all-zero remaining bits give the largest rank (and clz never sees 0).
  const uint64_t rest = (hash << kHllPrecision) | (uint64_t{1} << (kHllPrecision - 1));
  const auto rank = static_cast<uint8_t>(__builtin_clzll(rest) + 1);
  if (!dense_.empty()) {
    dense_[index] = std::max(dense_[index], rank);
    return;
  }
  // Sorted insert: moves at most 64 KiB; a sketch's whole list phase (about 19,000
  // machines) costs a few milliseconds, once, and then it is registers.
  const Entry entry = index << 8 | rank;
  auto it = std::lower_bound(sparse_.begin(), sparse_.end(), Entry{index << 8});
  if (it != sparse_.end() && (*it >> 8) == index) {
    *it = std::max(*it, entry);  // same index: the larger entry has the larger rank
    return;
  }
  sparse_.insert(it, entry);
  DenseIfLarge();
}

void HllSketch::Merge(const HllSketch& other) {
  if (&other == this || other.empty()) return;
  if (!other.dense_.empty()) {
    if (dense_.empty()) ToDense();
    MaxInto(dense_.data(), other.dense_.data());
  } else if (!dense_.empty()) {
    for (Entry e : other.sparse_) {
      uint8_t& reg = dense_[e >> 8];
      reg = std::max(reg, static_cast<uint8_t>(e & 0xFF));
    }
  } else {
    MergeSparse(other.sparse_);
  }
}

bool HllSketch::MergeEncoded(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto format = static_cast<uint8_t>(bytes[0]);
  const auto* body = reinterpret_cast<const uint8_t*>(bytes.data()) + 1;
  const size_t size = bytes.size() - 1;

  if (format == kFormatSparse) {
    if (size % kSparseEntryBytes != 0) return false;
    std::vector<Entry> entries;
    entries.reserve(size / kSparseEntryBytes);
    int64_t previous = -1;
    for (size_t at = 0; at < size; at += kSparseEntryBytes) {
      const uint32_t index = uint32_t{body[at]} << 8 | body[at + 1];
      const uint8_t rank = body[at + 2];
      // Strictly increasing indexes: no duplicates, and the list is ready to merge.
      if (index >= kRegisters || static_cast<int64_t>(index) <= previous) return false;
      if (rank == 0 || rank > kMaxRank) return false;
      previous = index;
      entries.push_back(index << 8 | rank);
    }
    if (!dense_.empty()) {
      for (Entry e : entries) {
        uint8_t& reg = dense_[e >> 8];
        reg = std::max(reg, static_cast<uint8_t>(e & 0xFF));
      }
    } else {
      MergeSparse(entries);
    }
    return true;
  }

  if (format == kFormatDense) {
    if (size != kRegisters || MaxRegister(body) > kMaxRank) return false;
    if (dense_.empty()) {
      // Keep to the rule that a dense sketch has more registers in use than a sparse list
      // may hold: a dense blob with few registers in use (never written by Encode, yet
      // well formed) merges as a list.
      if (NonZero(body) <= kSparseMax) {
        std::vector<Entry> entries;
        for (uint32_t i = 0; i < kRegisters; ++i) {
          if (body[i] != 0) entries.push_back(i << 8 | body[i]);
        }
        MergeSparse(entries);
        return true;
      }
      ToDense();
    }
    MaxInto(dense_.data(), body);
    return true;
  }

  return false;
}

std::string HllSketch::Encode() const {
  std::string out;
  if (dense_.empty()) {
    out.reserve(1 + sparse_.size() * kSparseEntryBytes);
    out.push_back(static_cast<char>(kFormatSparse));
    for (Entry e : sparse_) AppendSparseEntry(&out, e >> 8, static_cast<uint8_t>(e & 0xFF));
    return out;
  }
  // Dense in memory, but the list form is smaller up to about a third of the registers.
  const size_t in_use = NonZero(dense_.data());
  if (in_use * kSparseEntryBytes < kRegisters) {
    out.reserve(1 + in_use * kSparseEntryBytes);
    out.push_back(static_cast<char>(kFormatSparse));
    for (uint32_t i = 0; i < kRegisters; ++i) {
      if (dense_[i] != 0) AppendSparseEntry(&out, i, dense_[i]);
    }
    return out;
  }
  out.reserve(1 + kRegisters);
  out.push_back(static_cast<char>(kFormatDense));
  out.append(reinterpret_cast<const char*>(dense_.data()), kRegisters);
  return out;
}

double HllSketch::Estimate() const {
  if (empty()) return 0.0;
  // C[k]: how many registers hold rank k.
  double counts[kMaxRank + 1] = {};
  if (dense_.empty()) {
    counts[0] = static_cast<double>(kRegisters - sparse_.size());
    for (Entry e : sparse_) counts[e & 0xFF] += 1;
  } else {
    size_t histogram[kMaxRank + 1] = {};
    for (uint8_t r : dense_) ++histogram[r];
    for (int k = 0; k <= kMaxRank; ++k) counts[k] = static_cast<double>(histogram[k]);
  }
  const double m = static_cast<double>(kRegisters);
  double z = m * Tau(1.0 - counts[kHashBitsLeft + 1] / m);
  for (int k = kHashBitsLeft; k >= 1; --k) z = 0.5 * (z + counts[k]);
  z += m * Sigma(counts[0] / m);
  // z is 0 only when every register holds the largest rank.
  if (z <= 0.0) return std::numeric_limits<double>::infinity();
  return m * m / (2.0 * std::log(2.0) * z);
}

int64_t HllSketch::EstimateRounded() const {
  const double estimate = Estimate();
  // 2^63 is exactly representable; anything from there on (or infinity) does not fit.
  if (!(estimate < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  return std::llround(estimate);
}

void HllSketch::ToDense() {
  dense_.assign(kRegisters, 0);
  for (Entry e : sparse_) dense_[e >> 8] = static_cast<uint8_t>(e & 0xFF);
  std::vector<Entry>().swap(sparse_);  // give the list's memory back
}

void HllSketch::DenseIfLarge() {
  if (sparse_.size() > kSparseMax) ToDense();
}

void HllSketch::MergeSparse(const std::vector<Entry>& other) {
  if (other.empty()) return;
  std::vector<Entry> merged;
  merged.reserve(sparse_.size() + other.size());
  auto a = sparse_.begin();
  auto b = other.begin();
  while (a != sparse_.end() && b != other.end()) {
    if ((*a >> 8) < (*b >> 8)) {
      merged.push_back(*a++);
    } else if ((*b >> 8) < (*a >> 8)) {
      merged.push_back(*b++);
    } else {
      merged.push_back(std::max(*a++, *b++));
    }
  }
  merged.insert(merged.end(), a, sparse_.end());
  merged.insert(merged.end(), b, other.end());
  sparse_.swap(merged);
  DenseIfLarge();
}

}  // namespace palvex
