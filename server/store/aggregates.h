// Aggregates of the reports, kept so that a question costs what its answer covers (time
// buckets x groups), not the number of reports stored.
//
// Three levels of time buckets, all aligned to the UTC epoch and nested: minute, hour, day.
//   agg_counts   (level, bucket_us, game_id, oper_type) -> success, failure, first_us,
//                last_us, min_id, max_id
//   agg_errors   (level, bucket_us, game_id, error_code) -> n, for non-zero error codes;
//                each also counted once more under kAllGames, so that the top error codes
//                of all games read one row per code and bucket
//   agg_machines (level, bucket_us, game_id) -> HyperLogLog sketch of the machine ids;
//                per game and under kAllGames
// agg_counts and agg_errors are written in the same transaction as the reports they
// count, so they are never behind the raw rows and never disagree with them. The
// machine sketches are built from the raw rows once a minute is over (see
// maintenance.h); the part of a window they do not cover yet is read from the raw rows.
//
// A window [from, to) is cut into pieces (Decompose): whole days in the middle, whole
// hours and minutes towards the edges, and raw reports for the sub-minute ends, which are
// read through the receive-time index.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/store/sql.h"
#include "server/store/store.h"

namespace palvex {

enum class Level : int {
  kRaw = 0,
  kMinute = 1,
  kHour = 2,
  kDay = 3,
  // Machine sketches only: spans of 2, 4 and 8 hours, and of 2, 4, ..., 1024 days. A
  // window's distinct machines merge one sketch per bucket it covers; with these, a day
  // of hours is at most a handful of sketches, and a year of days about twenty, instead
  // of 24 and 365 (a sketch of a busy bucket is 64 KiB). Counts need no such levels: a
  // day's count rows are a few hundred bytes.
  k2Hours = 4,
  k4Hours = 5,
  k8Hours = 6,
  k2Days = 7,
  k1024Days = 16,  // and the powers of two between, as levels 8..15
  // Counts only: a minute's count rows as commits write them, not yet added to its minute,
  // hour and day rows (AddPendingRows). A commit then writes the few pages of this level's
  // rows, at the end of each table's key range, instead of a page per level and table
  // (measured on a store of a million reports: 46-48 KiB written per commit, against 67-70
  // with every level written at commit; a release without aggregates wrote 38-40). Every
  // report is counted exactly once: in a pending row of its minute, or in its minute, hour
  // and day rows. A summary reads the pending rows of each piece's span with the piece
  // (WithPending in read_path.cpp).
  kPending = 100,
};
int64_t LevelWidthUs(Level level);  // 1 for kRaw

// The levels of the machine sketches, finest first: each width divides the next, so
// every bucket is the union of the buckets of the level before it within its span.
const std::vector<Level>& SketchLevels();
// The level before `level` in SketchLevels() (kRaw before kMinute).
Level FinerSketchLevel(Level level);
// Floor and ceiling to a multiple of `width` (correct for negative times too).
int64_t FloorTo(int64_t t, int64_t width);
int64_t CeilTo(int64_t t, int64_t width);

// The game id of the all-games rows: outside the 32-bit range a report's game id has.
constexpr int64_t kAllGames = int64_t{1} << 32;

// Window bounds used when a filter leaves one open: nothing is stored before the epoch or
// after year 9999.
constexpr int64_t kTimeMin = 0;
constexpr int64_t kTimeMax = 253402300800LL * 1000000;  // 10000-01-01T00:00:00Z

// One piece of a window: raw reports in [from, to), or the buckets of `level` whose start
// is in [from, to) (each of them lies wholly inside the window, unless role says not).
struct Piece {
  enum class Role {
    kInside,
    // A whole hour at an end of the window: its counts count, its first/last time and
    // ids do not (they may lie outside the window).
    kEdgeHour,
    // The part of such an hour outside the window: its counts are taken away.
    kOutside,
  };
  Level level;
  int64_t from, to;
  Role role = Role::kInside;
};
// Pieces covering [from, to) exactly, using the count levels (minute, hour, day) up to
// `top`. Raw pieces that end at or before `raw_floor` (raw reports there were deleted) are
// widened to their whole minute.
std::vector<Piece> Decompose(int64_t from, int64_t to, Level top, int64_t raw_floor = kTimeMin);
// Decompose(from, to, Level::kDay, raw_floor) for counts, with each end of the window that
// covers more than half of its hour read as that whole hour (kEdgeHour) less the minutes
// and raw reports before `from` or from `to` on (kOutside): at most 30 minute buckets an
// end instead of 59. The ranges of raw reports whose first and last report times the
// pieces then leave out (the window's part of each such hour) are added to *trimmed.
std::vector<Piece> DecomposeTrimmed(int64_t from, int64_t to, int64_t raw_floor,
                                    std::vector<std::pair<int64_t, int64_t>>* trimmed);
// The same with every level of SketchLevels(): the fewest sketches that cover a window.
std::vector<Piece> DecomposeSketches(int64_t from, int64_t to, int64_t raw_floor = kTimeMin);

// What one batch (or one pass over stored rows) adds to agg_counts and agg_errors.
class AggregateDeltas {
 public:
  // `id` is the row's id when known (0: use the batch's id range given to Upsert).
  void Add(const Report& r, int64_t id = 0);
  // A committed report: its minute's pending rows only (Level::kPending).
  void AddPending(const Report& r);
  bool empty() const { return counts_.empty(); }
  size_t size() const { return counts_.size() + errors_.size(); }
  void clear() {
    counts_.clear();
    errors_.clear();
  }
  // Adds everything to the tables. Rows with no id of their own take [min_id, max_id].
  // Keys are written in ascending order, so that two writers on one PostgreSQL database
  // lock the rows they share in the same order. `shapes`: the writer's, or null.
  bool Upsert(SqlSession* db, int64_t min_id, int64_t max_id, StatementShapes* shapes, std::string* error) const;
  // The same as data-modifying WITH clauses (", counted AS (INSERT ...)") over arrays, for
  // one PostgreSQL statement that also inserts the reports: rows with no id of their own
  // take the range (lo, hi) of an earlier WITH clause named `ids`.
  void AppendUpsertClauses(SqlText* sql) const;

 private:
  using CountKey = std::tuple<int, int64_t, int64_t, int64_t>;  // level, bucket, game, oper_type
  struct Count {
    int64_t success = 0, failure = 0, first_us = INT64_MAX, last_us = INT64_MIN;
    int64_t min_id = INT64_MAX, max_id = INT64_MIN;
  };
  // In the table's key order, so that a long run of upserts (an upgrade) appends.
  using ErrorKey = std::tuple<int, int64_t, int64_t, int64_t>;  // level, game, bucket, error
  std::map<CountKey, Count> counts_;
  std::map<ErrorKey, int64_t> errors_;

  void AddAt(Level level, int64_t bucket, const Report& r, int64_t id);

  // One INSERT ... ON CONFLICT of the rows [first, last).
  template <typename It>
  static void AppendCountsInsert(SqlText* sql, It first, It last, int64_t min_id, int64_t max_id);
  template <typename It>
  static void AppendErrorsInsert(SqlText* sql, It first, It last);
};

// Adds the pending rows (Level::kPending) of the minutes before the last whole one to
// their minute, hour and day rows, and deletes them, in one transaction of its own.
// Upkeep, on the writer's connection.
bool AddPendingRows(SqlSession* db, int64_t now_us, std::string* error);

// Adds the reports with after_id < id <= through_id to agg_counts and agg_errors with
// statements that aggregate inside the database (an upgrade's way on PostgreSQL, where a
// round trip per few hundred rows of AggregateDeltas costs more than the counting).
bool CountStoredReports(SqlSession* db, int64_t after_id, int64_t through_id, std::string* error);

// Schema of the aggregate tables and the store's metadata.
std::vector<std::string> AggregateSchemaSql(Dialect dialect);
// The statement that creates the machine sketches' table under `name`.
std::string MachinesTableSql(Dialect dialect, const char* name);

// PostgreSQL: makes the primary keys of agg_counts and agg_errors carry the counts
// (INCLUDE), when they do not yet (a store made before they did, or just created). A
// summary then reads a range of buckets from the key's pages alone (an index-only scan):
// the rows of one bucket range lie scattered over the table, one page each, since every
// batch updates them in place, so reading them from the table costs a page per row. Run
// at open, outside a transaction; SQLite keeps these tables in key order already.
bool CoverAggregateKeys(SqlSession* db, std::string* error);

}  // namespace palvex
