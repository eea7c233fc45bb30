// Distinct-machine sketches: the identifier hash, register placement, accuracy from zero to
// millions of machines, merging, and the stored form (including blobs that are not one).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "server/store/hll.h"

namespace palvex {
namespace {

constexpr size_t kRegisters = size_t{1} << kHllPrecision;
constexpr int kMaxRank = 64 - kHllPrecision + 1;
constexpr char kSparse = 0x01;
constexpr char kDense = 0x02;

uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The n-th test machine: 32 lowercase hex digits like a real machine id. SplitMix64 is a
// bijection, so different n give different ids.
std::string MachineId(uint64_t n) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx",
                static_cast<unsigned long long>(SplitMix64(n)),
                static_cast<unsigned long long>(SplitMix64(n ^ 0x5DEECE66DULL)));
  return text;
}

// Sketch of machines first..last-1.
HllSketch SketchOf(uint64_t first, uint64_t last) {
  HllSketch sketch;
  for (uint64_t n = first; n < last; ++n) sketch.Add(HashMachineId(MachineId(n)));
  return sketch;
}

// Encode() is a function of the registers alone, so equal encodings mean equal registers.
// (Compared with EXPECT_TRUE so that a failure does not print 64 KiB.)
bool SameRegisters(const HllSketch& a, const HllSketch& b) { return a.Encode() == b.Encode(); }

std::string SparseBlob(const std::vector<std::pair<uint32_t, int>>& entries) {
  std::string blob(1, kSparse);
  for (const auto& [index, rank] : entries) {
    blob.push_back(static_cast<char>(index >> 8));
    blob.push_back(static_cast<char>(index & 0xFF));
    blob.push_back(static_cast<char>(rank));
  }
  return blob;
}

std::string DenseBlob(const std::vector<uint8_t>& registers) {
  std::string blob(1, kDense);
  blob.append(registers.begin(), registers.end());
  return blob;
}

// Registers in use according to an encoding (sparse: one triple each; dense: non-zero bytes).
size_t RegistersInUse(const std::string& blob) {
  if (blob[0] == kSparse) return (blob.size() - 1) / 3;
  size_t count = 0;
  for (size_t i = 1; i < blob.size(); ++i) count += blob[i] != 0;
  return count;
}

TEST(HashMachineId, IsXxh64WithSeedZero) {
  // The xxHash project's own check buffer: byte i is the top byte of the i-th square of
  // 2654435761 (mod 2^32). Lengths 1, 14 and 101 reach every tail path and the 32-byte
  // stripes.
  std::string check;
  uint32_t gen = 2654435761U;
  for (int i = 0; i < 101; ++i) {
    check.push_back(static_cast<char>(gen >> 24));
    gen *= gen;
  }
  const struct {
    std::string input;
    uint64_t hash;
  } cases[] = {
      {"", 0xEF46DB3751D8E999ULL},
      {"a", 0xD24EC4F1A98C6E5BULL},
      {"abc", 0x44BC2CF5AD770999ULL},
      {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ULL},
      {check.substr(0, 1), 0x4FCE394CC88952D8ULL},
      {check.substr(0, 14), 0xCFFA8DB881BC3A3DULL},
      {check, 0x0EAB543384F878ADULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashMachineId(c.input), c.hash) << "length " << c.input.size();
  }
}

TEST(HllAdd, RegisterIsTheTopBitsAndRankTheLeadingZerosOfTheRest) {
  const struct {
    uint64_t hash;
    uint32_t index;
    int rank;
  } cases[] = {
      {0x0000000000000000ULL, 0x0000, kMaxRank},  // no bit set after the index: largest rank
      {0xFFFFFFFFFFFFFFFFULL, 0xFFFF, 1},
      {0x0000800000000000ULL, 0x0000, 1},
      {0xABCD000000000001ULL, 0xABCD, kMaxRank - 1},  // only the last bit
      {0x1234000000010000ULL, 0x1234, 32},
      {0x0001400000000000ULL, 0x0001, 2},
  };
  for (const auto& c : cases) {
    HllSketch sketch;
    sketch.Add(c.hash);
    EXPECT_EQ(sketch.Encode(), SparseBlob({{c.index, c.rank}})) << std::hex << c.hash;
  }

  // A register keeps the largest rank it has seen, in either order.
  HllSketch up, down;
  up.Add(0x0007800000000000ULL);    // register 7, rank 1
  up.Add(0x0007000000000100ULL);    // register 7, rank 40
  down.Add(0x0007000000000100ULL);
  down.Add(0x0007800000000000ULL);
  EXPECT_EQ(up.Encode(), SparseBlob({{7, 40}}));
  EXPECT_EQ(down.Encode(), SparseBlob({{7, 40}}));
}

TEST(HllEstimate, EmptyAndSaturatedSketches) {
  HllSketch empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.Estimate(), 0.0);
  EXPECT_EQ(empty.EstimateRounded(), 0);
  EXPECT_EQ(empty.Encode(), std::string(1, kSparse));

  // Every register at the largest rank: no real data gets there, but a stored blob may say
  // so; the count saturates instead of overflowing.
  HllSketch saturated;
  ASSERT_TRUE(saturated.MergeEncoded(DenseBlob(std::vector<uint8_t>(kRegisters, kMaxRank))));
  EXPECT_TRUE(std::isinf(saturated.Estimate()));
  EXPECT_EQ(saturated.EstimateRounded(), std::numeric_limits<int64_t>::max());
}

TEST(HllEstimate, WithinOnePercentFromOneMachineToMillions) {
  // One sketch grows through every size (and through the change from list to registers
  // near 19,000 machines); each prefix is a sketch of exactly that many machines.
  const uint64_t sizes[] = {0,     1,      2,      10,     100,    1000,    10000,  20000,
                            50000, 100000, 200000, 300000, 500000, 1000000, 2000000};
  HllSketch sketch;
  uint64_t added = 0;
  for (uint64_t n : sizes) {
    for (; added < n; ++added) sketch.Add(HashMachineId(MachineId(added)));
    const double estimate = sketch.Estimate();
    const double error = estimate - static_cast<double>(n);
    if (n <= 10) {
      // Exact: these few machines land in different registers (two of ten sharing one
      // happens once in ~1300 sets, and this set is fixed).
      EXPECT_EQ(sketch.EstimateRounded(), static_cast<int64_t>(n)) << "estimate " << estimate;
    } else if (n <= 100) {
      EXPECT_LE(std::fabs(error), 1.0) << n << " machines, estimate " << estimate;
    } else {
      EXPECT_LE(std::fabs(error) / static_cast<double>(n), 0.01)
          << n << " machines, estimate " << estimate;
    }
  }
}

TEST(HllEstimate, HoldsFarBeyondRealCounts) {
  // The estimator has no range switch or bias table to run out of: 64-bit hashes taken
  // straight from a generator, up to 20 million.
  HllSketch sketch;
  uint64_t added = 0;
  for (uint64_t n : {5000000ULL, 20000000ULL}) {
    for (; added < n; ++added) sketch.Add(SplitMix64(added));
    EXPECT_LE(std::fabs(sketch.Estimate() - static_cast<double>(n)) / static_cast<double>(n),
              0.01)
        << n << " hashes, estimate " << sketch.Estimate();
  }
}

TEST(HllEstimate, RepeatedMachinesChangeNothing) {
  for (uint64_t n : {100ULL, 20000ULL, 100000ULL}) {
    const HllSketch once = SketchOf(0, n);
    HllSketch thrice = SketchOf(0, n);
    for (uint64_t i = n; i > 0; --i) thrice.Add(HashMachineId(MachineId(i - 1)));
    for (uint64_t i = 0; i < n; ++i) thrice.Add(HashMachineId(MachineId(i)));
    EXPECT_TRUE(SameRegisters(once, thrice)) << n;
    EXPECT_EQ(once.Estimate(), thrice.Estimate()) << n;
  }
}

TEST(HllMerge, EqualsTheSketchOfTheUnion) {
  // In memory a sketch is a list up to 16384 registers in use (about 19,000 machines), so
  // 1,000 machines are a list and 100,000 are registers.
  const struct {
    const char* what;
    uint64_t a_first, a_last, b_first, b_last;
  } cases[] = {
      {"list + list", 0, 600, 400, 1000},
      {"list + list, union beyond a list", 0, 12000, 8000, 24000},
      {"list + registers", 0, 1000, 500, 100000},
      {"registers + list", 0, 100000, 99000, 101000},
      {"registers + registers", 0, 100000, 50000, 300000},
      {"same set", 0, 5000, 0, 5000},
      {"disjoint", 0, 3000, 3000, 6000},
      {"empty + list", 0, 0, 0, 1000},
      {"registers + empty", 0, 100000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HllSketch a = SketchOf(c.a_first, c.a_last);
    const HllSketch b = SketchOf(c.b_first, c.b_last);
    HllSketch all = SketchOf(c.a_first, c.a_last);
    for (uint64_t n = c.b_first; n < c.b_last; ++n) all.Add(HashMachineId(MachineId(n)));

    HllSketch ab = a;
    ab.Merge(b);
    HllSketch ba = b;
    ba.Merge(a);
    HllSketch ab_stored = a;
    ASSERT_TRUE(ab_stored.MergeEncoded(b.Encode()));
    HllSketch both_stored;
    ASSERT_TRUE(both_stored.MergeEncoded(b.Encode()));
    ASSERT_TRUE(both_stored.MergeEncoded(a.Encode()));

    for (const HllSketch* merged : {&ab, &ba, &ab_stored, &both_stored}) {
      EXPECT_TRUE(SameRegisters(*merged, all));
      EXPECT_EQ(merged->Estimate(), all.Estimate());
      EXPECT_EQ(merged->empty(), all.empty());
    }
    // Merged into registers from the start (how a summary merges its stored sketches):
    // the same registers, encoding and estimate as the union, whatever form it is in.
    HllSketch into_registers = HllSketch::Dense();
    ASSERT_TRUE(into_registers.MergeEncoded(a.Encode()));
    into_registers.Merge(b);
    EXPECT_TRUE(SameRegisters(into_registers, all));
    EXPECT_EQ(into_registers.Estimate(), all.Estimate());
  }
  // With nothing merged: nothing counted, encoded as an empty sketch.
  const HllSketch unused = HllSketch::Dense();
  EXPECT_EQ(unused.Estimate(), 0.0);
  EXPECT_TRUE(SameRegisters(unused, HllSketch()));
}

TEST(HllMerge, WithItselfChangesNothing) {
  for (uint64_t n : {0ULL, 1000ULL, 100000ULL}) {
    const HllSketch original = SketchOf(0, n);
    HllSketch sketch = original;
    sketch.Merge(sketch);
    EXPECT_TRUE(SameRegisters(sketch, original)) << n;
    ASSERT_TRUE(sketch.MergeEncoded(original.Encode()));
    EXPECT_TRUE(SameRegisters(sketch, original)) << n;
  }
}

TEST(HllEncode, RoundTripsInTheSmallerForm) {
  // 20,000 machines use about 17,200 registers: registers in memory, yet the list is
  // still the smaller encoding.
  for (uint64_t n : {0ULL, 1ULL, 1000ULL, 20000ULL, 30000ULL, 100000ULL}) {
    SCOPED_TRACE(n);
    const HllSketch sketch = SketchOf(0, n);
    const std::string blob = sketch.Encode();
    ASSERT_FALSE(blob.empty());
    const size_t in_use = RegistersInUse(blob);
    const size_t sparse_size = 1 + 3 * in_use;
    const size_t dense_size = 1 + kRegisters;
    if (blob[0] == kSparse) {
      EXPECT_EQ(blob.size(), sparse_size);
      EXPECT_LT(sparse_size, dense_size);
    } else {
      ASSERT_EQ(blob[0], kDense);
      EXPECT_EQ(blob.size(), dense_size);
      EXPECT_GE(sparse_size, dense_size);
    }

    HllSketch back;
    ASSERT_TRUE(back.MergeEncoded(blob));
    EXPECT_TRUE(back.Encode() == blob);
    EXPECT_EQ(back.Estimate(), sketch.Estimate());
    EXPECT_EQ(back.empty(), n == 0);
  }
}

TEST(HllEncode, ListUpToAThirdOfTheRegisters) {
  // 3 bytes per register in use against 65536 + 1: the list wins up to 21845 registers.
  const struct {
    size_t in_use;
    char format;
  } cases[] = {{1, kSparse}, {21845, kSparse}, {21846, kDense}, {kRegisters, kDense}};
  for (const auto& c : cases) {
    std::vector<std::pair<uint32_t, int>> entries;
    for (size_t i = 0; i < c.in_use; ++i) {
      entries.emplace_back(static_cast<uint32_t>(i), static_cast<int>(1 + i % kMaxRank));
    }
    HllSketch sketch;
    ASSERT_TRUE(sketch.MergeEncoded(SparseBlob(entries))) << c.in_use;
    const std::string blob = sketch.Encode();
    EXPECT_EQ(blob[0], c.format) << c.in_use;
    EXPECT_EQ(RegistersInUse(blob), c.in_use);
    if (c.format == kSparse) {
      EXPECT_TRUE(blob == SparseBlob(entries)) << c.in_use;
    }
  }
}

TEST(HllMergeEncoded, DenseBlobWithFewRegistersInUse) {
  // Encode never writes these, but they are well formed and mean what they say.
  std::vector<uint8_t> registers(kRegisters, 0);
  HllSketch zeros;
  ASSERT_TRUE(zeros.MergeEncoded(DenseBlob(registers)));
  EXPECT_TRUE(zeros.empty());
  EXPECT_EQ(zeros.Estimate(), 0.0);

  registers[3] = 5;
  registers[kRegisters - 1] = kMaxRank;
  HllSketch sketch;
  sketch.Add(0x0003000000000001ULL);  // register 3, rank 48
  ASSERT_TRUE(sketch.MergeEncoded(DenseBlob(registers)));
  EXPECT_EQ(sketch.Encode(), SparseBlob({{3, 48}, {0xFFFF, kMaxRank}}));
}

TEST(HllMergeEncoded, RefusesMalformedBlobsAndKeepsTheSketch) {
  std::string dense_rank_too_large_first = DenseBlob(std::vector<uint8_t>(kRegisters, 1));
  dense_rank_too_large_first[1] = static_cast<char>(kMaxRank + 1);
  std::string dense_rank_too_large_last = DenseBlob(std::vector<uint8_t>(kRegisters, 1));
  dense_rank_too_large_last.back() = static_cast<char>(0xFF);
  const std::string valid_sparse = SparseBlob({{1, 3}, {9, 4}});

  const struct {
    const char* what;
    std::string blob;
  } cases[] = {
      {"nothing", ""},
      {"format 0", std::string(1, '\0') + valid_sparse.substr(1)},
      {"format 3", std::string(1, '\3') + valid_sparse.substr(1)},
      {"format 0xFF", std::string(1, '\xFF') + valid_sparse.substr(1)},
      {"list: 1 byte of an entry", valid_sparse.substr(0, 2)},
      {"list: 2 bytes of an entry", valid_sparse.substr(0, 3)},
      {"list: a partial second entry", valid_sparse.substr(0, 5)},
      {"list: a byte past the end", valid_sparse + '\1'},
      {"list: indexes decreasing", SparseBlob({{9, 1}, {5, 1}})},
      {"list: index twice, same rank", SparseBlob({{5, 2}, {5, 2}})},
      {"list: index twice, rank rising", SparseBlob({{5, 1}, {5, 2}})},
      {"list: last entry out of order", SparseBlob({{1, 1}, {2, 1}, {0xFFFF, 1}, {3, 1}})},
      {"list: rank 0", SparseBlob({{5, 0}})},
      {"list: rank 0 after a good entry", SparseBlob({{4, 1}, {5, 0}})},
      {"list: rank one past the largest", SparseBlob({{5, kMaxRank + 1}})},
      {"list: rank 255", SparseBlob({{5, 255}})},
      {"registers: none", std::string(1, kDense)},
      {"registers: one short", DenseBlob(std::vector<uint8_t>(kRegisters - 1, 1))},
      {"registers: one too many", DenseBlob(std::vector<uint8_t>(kRegisters + 1, 1))},
      {"registers: twice as many", DenseBlob(std::vector<uint8_t>(2 * kRegisters, 1))},
      {"registers: first rank too large", dense_rank_too_large_first},
      {"registers: last rank 0xFF", dense_rank_too_large_last},
  };
  // Registers at p = 16 take 2 bytes exactly, so an index past the last register cannot
  // be written in this format.

  const HllSketch bases[] = {HllSketch(), SketchOf(0, 5), SketchOf(0, 100000)};
  for (const HllSketch& base : bases) {
    const std::string before = base.Encode();
    for (const auto& c : cases) {
      HllSketch sketch = base;
      EXPECT_FALSE(sketch.MergeEncoded(c.blob)) << c.what;
      EXPECT_TRUE(sketch.Encode() == before) << c.what;
      EXPECT_EQ(sketch.Estimate(), base.Estimate()) << c.what;
    }
  }
}

TEST(HllMergeEncoded, EveryTruncationOfAStoredSketch) {
  // A list cut after a whole entry is the sketch of the entries before the cut; any other
  // cut, and any cut of the registers, is refused.
  const std::string sparse = SketchOf(0, 50).Encode();
  ASSERT_EQ(sparse[0], kSparse);
  for (size_t length = 0; length < sparse.size(); ++length) {
    const std::string prefix = sparse.substr(0, length);
    HllSketch sketch;
    const bool whole_entries = length >= 1 && (length - 1) % 3 == 0;
    EXPECT_EQ(sketch.MergeEncoded(prefix), whole_entries) << length;
    EXPECT_EQ(sketch.Encode(), whole_entries ? prefix : std::string(1, kSparse)) << length;
  }

  const std::string dense = SketchOf(0, 100000).Encode();
  ASSERT_EQ(dense[0], kDense);
  const std::string_view view = dense;
  HllSketch sketch;
  for (size_t length = 0; length < dense.size(); ++length) {
    if (sketch.MergeEncoded(view.substr(0, length))) {
      ADD_FAILURE() << "accepted " << length << " of " << dense.size() << " bytes";
      break;
    }
  }
  EXPECT_TRUE(sketch.empty());
}

}  // namespace
}  // namespace palvex
