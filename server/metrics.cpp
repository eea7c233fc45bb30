/*
 * Names the ingest refusals and turns the lock-free counters of Metrics into the Prometheus text
 * format. Commit puts a successful commit's duration into a per-interval bucket and a nanosecond
 * sum, and counts a failed one separately. Render reads each atomic on its own with relaxed loads,
 * so one page is a set of values each current at its own moment, not a single snapshot: the count
 * line can differ from the +Inf bucket while commits are being recorded.
 */
#include "server/metrics.h"

#include <cstdio>

namespace palvex {

// Gives the label of each reason on the refused counter; kCount, or a value outside the enum,
// gives "unknown".
const char* RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kBadQuery: return "bad_query";
    case Refusal::kNotFound: return "not_found";
    case Refusal::kMethodNotAllowed: return "method_not_allowed";
    case Refusal::kUriTooLong: return "uri_too_long";
    case Refusal::kHeadersTooLarge: return "headers_too_large";
    case Refusal::kIdleTimeout: return "idle_timeout";
    case Refusal::kStoreUnavailable: return "store_unavailable";
    case Refusal::kBadRequest: return "bad_request";
    case Refusal::kTooManyConnections: return "too_many_connections";
    case Refusal::kCount: break;
  }
  return "unknown";
}

void Metrics::Commit(double seconds, bool ok) {
  // A failed commit only counts as a failure: it adds no batch and no latency, so the histogram
  // describes successful commits alone.
  if (!ok) {
    failed_commits_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  batches_.fetch_add(1, std::memory_order_relaxed);
  // Finds the first bound at or above seconds: 0.003 passes 0.0025 and stops at 0.005, which is
  // bucket 5; anything above 2.5 lands in bucket 14, the extra bucket kept for +Inf.
  size_t i = 0;
  while (i < kLatencyBounds.size() && seconds > kLatencyBounds[i]) ++i;
  latency_buckets_[i].fetch_add(1, std::memory_order_relaxed);
  latency_count_.fetch_add(1, std::memory_order_relaxed);
  // The sum is kept as whole nanoseconds, truncated: 0.0031 s adds 3100000.
  latency_sum_ns_.fetch_add(static_cast<uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::string Metrics::Render() const {
  std::string out;
  char line[256];
  out += "# HELP palvex_reports_accepted_total Reports stored and acknowledged with 200.\n";
  out += "# TYPE palvex_reports_accepted_total counter\n";
  out += "palvex_reports_accepted_total " + std::to_string(accepted()) + "\n";
  out += "# HELP palvex_requests_refused_total Ingest requests refused, by reason.\n";
  out += "# TYPE palvex_requests_refused_total counter\n";
  // Prints one line per reason in enum order, including reasons never seen, which show 0.
  for (size_t r = 0; r < static_cast<size_t>(Refusal::kCount); ++r) {
    std::snprintf(line, sizeof line, "palvex_requests_refused_total{reason=\"%s\"} %llu\n",
                  RefusalName(static_cast<Refusal>(r)),
                  static_cast<unsigned long long>(refused_[r].load(std::memory_order_relaxed)));
    out += line;
  }
  out += "# HELP palvex_admin_connections_refused_total Admin connections beyond its cap, closed unread.\n";
  out += "# TYPE palvex_admin_connections_refused_total counter\n";
  out += "palvex_admin_connections_refused_total " +
         std::to_string(admin_refused_.load(std::memory_order_relaxed)) + "\n";
  out += "# HELP palvex_commit_latency_seconds Time to commit one batch of reports durably.\n";
  out += "# TYPE palvex_commit_latency_seconds histogram\n";
  uint64_t cumulative = 0;
  // Buckets are stored per interval but printed cumulatively, as Prometheus histograms require;
  // the pass one beyond the bounds prints the +Inf line, which is the total of every bucket.
  for (size_t i = 0; i <= kLatencyBounds.size(); ++i) {
    cumulative += latency_buckets_[i].load(std::memory_order_relaxed);
    if (i < kLatencyBounds.size()) {
      std::snprintf(line, sizeof line, "palvex_commit_latency_seconds_bucket{le=\"%g\"} %llu\n",
                    kLatencyBounds[i], static_cast<unsigned long long>(cumulative));
    } else {
      std::snprintf(line, sizeof line, "palvex_commit_latency_seconds_bucket{le=\"+Inf\"} %llu\n",
                    static_cast<unsigned long long>(cumulative));
    }
    out += line;
  }
  // Nine decimals turn the nanosecond sum back into seconds without loss.
  std::snprintf(line, sizeof line, "palvex_commit_latency_seconds_sum %.9f\n",
                static_cast<double>(latency_sum_ns_.load(std::memory_order_relaxed)) / 1e9);
  out += line;
  out += "palvex_commit_latency_seconds_count " +
         std::to_string(latency_count_.load(std::memory_order_relaxed)) + "\n";
  out += "# HELP palvex_commit_batches_total Batches committed (one transaction each).\n";
  out += "# TYPE palvex_commit_batches_total counter\n";
  out += "palvex_commit_batches_total " + std::to_string(batches_.load(std::memory_order_relaxed)) + "\n";
  out += "# HELP palvex_commit_failures_total Batches whose commit failed (answered 503).\n";
  out += "# TYPE palvex_commit_failures_total counter\n";
  out += "palvex_commit_failures_total " +
         std::to_string(failed_commits_.load(std::memory_order_relaxed)) + "\n";
  out += "# HELP palvex_store_up 1 while the store is open and committing.\n";
  out += "# TYPE palvex_store_up gauge\n";
  out += std::string("palvex_store_up ") + (StoreUp() ? "1" : "0") + "\n";
  return out;
}

}  // namespace palvex
