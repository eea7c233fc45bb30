// HyperLogLog sketches of machine identifiers: the distinct-machine count of a time bucket
// without keeping the identifiers.
//
// One sketch per (bucket, game) and per (bucket, all games) is stored as a blob (Encode);
// a query merges the sketches of the buckets it covers (MergeEncoded) and estimates the
// union. Precision 16 (65536 registers, standard error about 0.41 %) with 64-bit hashes,
// estimated with Otmar Ertl's improved raw estimator ("New cardinality estimation
// algorithms for HyperLogLog sketches", 2017), which needs no bias-correction tables and
// holds from a handful of machines to far beyond what we will ever see.
//
// Small sketches stay small: a sorted list of (register, rank) pairs until that list would
// take more memory than the 64 KiB of one byte per register. Registers only grow, so a
// sketch that went dense never needs to go back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palvex {

constexpr int kHllPrecision = 16;  // m = 2^16 registers

// 64-bit hash of a machine identifier: XXH64 with seed 0, over the identifier's bytes
// exactly as received (any length, any bytes). Stored sketches hold the outcome of this
// function, so it is fixed for good: no random seed, no dependence on the process, the
// compiler or the machine's byte order. Changing it would make old and new sketches
// count the same machine twice.
uint64_t HashMachineId(std::string_view id);

class HllSketch {
 public:
  // Empty; allocates nothing until the first Add or Merge.
  HllSketch() = default;
  // Empty, with its 2^p registers from the start: for merging many stored sketches (a
  // summary over weeks of days), where merging each into a growing sorted list would
  // copy that list once per sketch. Encodes and estimates exactly as a sketch that went
  // dense on its own.
  static HllSketch Dense();

  // Register index = top p bits of `hash`, rank = leading zeros of the other 64 - p bits
  // plus one (at most 64 - p + 1).
  void Add(uint64_t hash);
  // Register-wise max: afterwards this sketch is that of the union of both sets.
  void Merge(const HllSketch& other);
  // Decodes the bytes of an Encode() and merges them. False, with this sketch unchanged,
  // for anything that is not a well-formed encoding (they come from the database and are
  // treated as untrusted): any bytes are safe to pass.
  bool MergeEncoded(std::string_view bytes);
  // Bytes for storage, deterministic for a given set of registers. First a format byte,
  // then either sorted (index, rank) triples of 3 bytes each (sparse) or one byte per
  // register (dense), whichever is smaller.
  std::string Encode() const;

  // Ertl's improved raw estimator; 0 for an empty sketch.
  double Estimate() const;
  // llround(Estimate()), clamped to the int64_t range (only a sketch with every register
  // at its largest rank, which no real data makes, estimates infinity).
  int64_t EstimateRounded() const;
  bool empty() const { return sparse_.empty() && dense_.empty(); }

 private:
  // A sparse entry: index << 8 | rank, so that ordering entries orders their indexes.
  using Entry = uint32_t;

  void ToDense();
  // After the sparse list grew: goes dense once the list is larger than the registers.
  void DenseIfLarge();
  void MergeSparse(const std::vector<Entry>& other);

  // Exactly one of the two is in use (neither when empty). Apart from one made by Dense(),
  // a dense sketch always has more non-zero registers than a sparse list may hold. Which
  // form is in use never shows outside: Encode picks the form by the registers' values.
  std::vector<Entry> sparse_;   // sorted by index, each index once, rank >= 1
  std::vector<uint8_t> dense_;  // 2^p registers, or empty
};

}  // namespace palvex
