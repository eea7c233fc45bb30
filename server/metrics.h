// Counters the admin /metrics page shows. Updated from any thread without locks.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace palvex {

enum class Refusal {
  kBadQuery,
  kNotFound,
  kMethodNotAllowed,
  kUriTooLong,
  kHeadersTooLarge,
  kIdleTimeout,
  kStoreUnavailable,
  kBadRequest,
  kTooManyConnections,  // an ingest connection beyond --max-connections, closed unread
  kCount
};

const char* RefusalName(Refusal r);

class Metrics {
 public:
  // Upper bounds of the commit latency buckets, in seconds (+Inf is implied).
  static constexpr std::array<double, 14> kLatencyBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

  void Accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void Refused(Refusal r) { refused_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  // An admin connection beyond the admin address's cap, closed unread.
  void AdminConnectionRefused() { admin_refused_.fetch_add(1, std::memory_order_relaxed); }
  // One commit that took `seconds`; ok false for a failed one.
  void Commit(double seconds, bool ok);
  void SetStoreUp(bool up) { store_up_.store(up, std::memory_order_relaxed); }
  bool StoreUp() const { return store_up_.load(std::memory_order_relaxed); }

  uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
  uint64_t refused(Refusal r) const { return refused_[static_cast<size_t>(r)].load(std::memory_order_relaxed); }

  // The Prometheus text exposition of every metric.
  std::string Render() const;

 private:
  std::atomic<uint64_t> accepted_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refused_{};
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> latency_buckets_{};
  std::atomic<uint64_t> latency_count_{0};
  std::atomic<uint64_t> latency_sum_ns_{0};
  std::atomic<uint64_t> batches_{0};
  std::atomic<uint64_t> failed_commits_{0};
  std::atomic<bool> store_up_{false};
  std::atomic<uint64_t> admin_refused_{0};
};

}  // namespace palvex
