// The report store: one small interface, two implementations (SQLite, PostgreSQL).
//
// A Store is used from one thread at a time. The writer (the group committer) owns one;
// every admin request opens its own through Store::OpenReader so that reads never wait
// behind the writer.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvex {

// One accepted report as kept.
struct Report {
  int64_t received_us = 0;  // server receive time, UTC microseconds since the epoch
  bool has_machine_id = false;
  std::string machine_id;  // 32 lowercase hex digits when has_machine_id
  int32_t game_id = 0, source_id = 0, oper_type = 0, oper_id = 0, result = 0,
          error_code = 0, oper_time = 0;
};

struct StoredReport {
  int64_t id = 0;
  Report report;
};

// Row selection of the admin API: every bound is optional; from inclusive, to exclusive.
struct ReportFilter {
  std::optional<int32_t> game_id;
  std::optional<int64_t> from_us;
  std::optional<int64_t> to_us;
};

struct SummaryData {
  int64_t total = 0;
  int64_t distinct_machines = 0;
  bool distinct_estimated = false;  // from machine sketches (HyperLogLog), not counted
  std::optional<int64_t> first_us, last_us;
  std::vector<int32_t> games;  // ascending; the kMaxSummaryGames with most reports
  bool games_cut = false;      // more games than listed
  int64_t bucket_us = 0;  // width of one over-time bucket, from SummaryBucketUs
  struct Point { int32_t game_id; int64_t bucket_start_us; int64_t count; };
  // The kTopSeries games with most reports, ordered by game id, then time.
  std::vector<Point> over_time;
  // Every other game summed, by time (empty when there is none); how many games it sums.
  struct OtherPoint { int64_t bucket_start_us; int64_t count; };
  std::vector<OtherPoint> other_over_time;
  int64_t other_games = 0;
  struct Outcome { int32_t oper_type; int64_t success; int64_t failure; };
  std::vector<Outcome> outcome;  // ordered by operation type; the kMaxOutcomes with most reports
  bool outcome_cut = false;
  struct ErrorCount { int32_t error_code; int64_t count; };
  std::vector<ErrorCount> top_errors;  // most frequent first (ties by code), at most 10
  // Raw reports received before this may have been deleted (--keep-days).
  std::optional<int64_t> raw_kept_since_us;
};

// Bounds of a summary's lists, whatever ingest clients send.
constexpr int kMaxSummaryGames = 1000;
constexpr int kTopSeries = 10;
constexpr int kMaxOutcomes = 50;
constexpr int kTopErrors = 10;
// Groups (game, operation type, time bucket) a summary sums in its own memory; a window
// with more (many distinct game ids, as one client can send) is summed by the database
// instead, so that a summary's memory stays bounded.
constexpr size_t kMaxSummaryGroups = 20000;

// Read side, for the admin API.
class StoreReader {
 public:
  virtual ~StoreReader() = default;
  // Up to `limit` rows with id > after_id that match `filter`, ordered by id.
  virtual bool ReadPage(const ReportFilter& filter, int64_t after_id, int limit,
                        std::vector<StoredReport>* rows, std::string* error) = 0;
  // Totals over the rows that match `filter`.
  virtual bool Summarize(const ReportFilter& filter, SummaryData* out, std::string* error) = 0;
};

// Opens a StoreReader, or returns null with *error set: how the admin side reaches the
// store (the program passes Store::OpenReader of the writer's store), so that it needs
// neither the writer nor a Store to be tested. Called on the admin reader threads, several
// at once.
using ReaderFactory = std::function<std::unique_ptr<StoreReader>(std::string* error)>;

class Store {
 public:
  virtual ~Store() = default;
  // Opens (connects) and creates the schema when missing. May be called again after a
  // failure or Close().
  virtual bool Open(std::string* error) = 0;
  // True when the last Open failed for a reason retrying cannot mend (a store written by a
  // newer release): the program stops instead of retrying.
  virtual bool OpenRefused() const { return false; }
  virtual void Close() = 0;
  // Stores every report of `batch` in one transaction. True only once the transaction
  // is durably committed; on false none of them may be assumed stored.
  virtual bool Commit(const std::vector<Report>& batch, std::string* error) = 0;
  // Upkeep between batches, on the writer's thread: machine sketches of finished minutes,
  // deletion of expired raw reports. Each call does a bounded amount of work; *more is set
  // when more is due at once. `now_us` is the wall clock (UTC microseconds).
  virtual bool Maintain(int64_t now_us, bool* more, std::string* error) = 0;
  // The same in two halves, so that upkeep's long reads stay off the writer's thread:
  // PrepareUpkeep reads what the next step needs through a connection of its own (on any
  // one thread at a time, while the writer commits; null with *error on failure), and
  // ApplyUpkeep writes it on the writer's thread between batches.
  struct UpkeepWork {
    virtual ~UpkeepWork() = default;
  };
  virtual std::unique_ptr<UpkeepWork> PrepareUpkeep(int64_t /*now_us*/, std::string* /*error*/) {
    return std::make_unique<UpkeepWork>();
  }
  virtual bool ApplyUpkeep(int64_t now_us, UpkeepWork* /*work*/, bool* more, std::string* error) {
    return Maintain(now_us, more, error);
  }
  // On the writer's thread, when it has had no batch for a second: false (with *error)
  // when the store no longer answers or is no longer the one that was opened, as a failed
  // commit would have shown. Without it a quiet server would report a vanished store as
  // healthy until the next report came. Cheap: a look at the files, a trivial read, one
  // round trip.
  virtual bool Probe(std::string* /*error*/) { return true; }
  // The largest batch Commit accepts.
  virtual size_t MaxBatch() const = 0;
  // A new read connection for one admin request, or null with *error set.
  virtual std::unique_ptr<StoreReader> OpenReader(std::string* error) = 0;
  // Short description for logs (never contains a password).
  virtual std::string Describe() const = 0;
};

// Over-time bucket width for the span last - first of the selected rows:
// up to 3 hours a minute, up to 7 days an hour, else a day.
constexpr int64_t kMinuteUs = 60LL * 1000000, kHourUs = 60 * kMinuteUs, kDayUs = 24 * kHourUs;
inline int64_t SummaryBucketUs(int64_t span_us) {
  if (span_us <= 3 * kHourUs) return kMinuteUs;
  if (span_us <= 7 * kDayUs) return kHourUs;
  return kDayUs;
}

// "sqlite:PATH" or "postgresql://..." / "postgres://..." (a libpq URI).
enum class StoreKind { kSqlite, kPostgres };

// Checks a --store value without touching anything. On success sets *kind and *target
// (the path, or the URI); on failure sets *error to one line.
bool ParseStoreAddress(const std::string& address, StoreKind* kind, std::string* target,
                       std::string* error);

// Settings of a store beyond its address.
struct StoreSettings {
  std::optional<int> keep_days;  // delete raw reports older than this many days
  int statement_timeout_ms = 5000;  // PostgreSQL: the writer's deadline per statement
};

std::unique_ptr<Store> MakeSqliteStore(const std::string& path, const StoreSettings& settings = {});
std::unique_ptr<Store> MakePostgresStore(const std::string& uri, const StoreSettings& settings = {});

// The wall clock, UTC microseconds since the epoch.
int64_t WallClockUs();

// Rows per page when the admin API streams reports.
constexpr int kReadPageRows = 2000;

}  // namespace palvex
