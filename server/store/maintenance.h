// Upkeep of a store, in small steps: read on a connection of their own, written between
// batches on the writer's connection (see ReadSketchStep):
//
// * Machine sketches. Once a minute is over (plus kSketchLagUs for commits still on their
//   way), the reports received in it are read back through the receive-time index and
//   one HyperLogLog sketch per game, and one for all games, is stored for that minute.
//   When an hour is complete its sketch is merged from its minutes' sketches; a day's from
//   its hours'. palvex_meta's sketched_until_us says how far they go; a summary reads the
//   part of its window after that from the raw reports. A step can be repeated (after a
//   crash, or by a second server on the same PostgreSQL database): it rewrites the same
//   sketches from the same rows.
//
// * Expired raw reports (--keep-days N). Reports received more than N days ago are deleted
//   a few thousand at a time, never ahead of the sketches; the aggregates stay.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/store/aggregates.h"
#include "server/store/hll.h"
#include "server/store/sql.h"
#include "server/store/store.h"

namespace palvex {

// How long after a minute ends its sketch is built: the time a received report may still
// take to be committed.
constexpr int64_t kSketchLagUs = 2LL * 60 * 1000000;
// The most report time one step sketches while the server is serving.
constexpr int64_t kServingSketchStepUs = 10LL * 60 * 1000000;
// Expired reports deleted per step.
constexpr int kDeleteBatch = 2000;

// The largest report id stored (0: none).
bool LargestReportId(SqlSession* db, int64_t* id, std::string* error);

// One step of sketches covering at most `max_step_us` of report time (and never past a
// day's end). *more: more finished minutes wait. *reached: how far the sketches go after
// the step (0: not known).
//
// A step is read, then written. The read (ReadSketchStep) is the long part, every report
// of the step's minutes: it may run on a connection of its own, in a read snapshot, while
// the writer goes on committing. The write (WriteSketchStep, on the writer's connection,
// in one transaction) first adds the machines of reports committed since the read (ids
// above the largest it saw) to the step's minutes: the writer did not count those as
// late, as the step had not been written yet. It writes nothing when another step moved
// the sketches meanwhile (*more: read again).
struct SketchRead {
  bool due = false;    // a step is due
  bool first = false;  // no step yet on this store: the write half starts them
  int64_t from = 0, to = 0, target = 0;
  int64_t max_id = 0;  // the largest report id in the read's snapshot
  std::map<std::pair<int64_t, int64_t>, HllSketch> minutes;  // (game, minute) -> machines
};
bool ReadSketchStep(SqlSession* db, int64_t now_us, int64_t max_step_us, SketchRead* read, std::string* error);
// The reports whose machines a step adds (received_us, game_id, machine_id): received in
// [from, to) and, when after_id is not 0, with ids above it.
void AppendStepMachinesQuery(SqlText* sql, int64_t from, int64_t to, int64_t after_id);
bool WriteSketchStep(SqlSession* db, SketchRead* read, bool* more, int64_t* reached, std::string* error);
// Both halves on one connection.
bool SketchStep(SqlSession* db, int64_t now_us, int64_t max_step_us, bool* more, int64_t* reached,
                std::string* error);

// Appends the query of the sketches of `game` at `level` whose bucket starts in
// [from, to): one column, the sketch.
void AppendSketchQuery(SqlText* sql, Level level, int64_t game, int64_t from, int64_t to);
// Runs `sql` (rows of stored sketches) and merges each into *into; *rows: how many. A blob
// that is not a sketch fails it: "a stored machine sketch is damaged".
bool MergeStoredSketches(SqlSession* db, const SqlText& sql, HllSketch* into, int64_t* rows, std::string* error);

// Builds every bucket of `level` that is complete by `until` (sketched_until) from the
// level below it, over the days the store holds counts for: for an upgrade that adds a
// level to sketches already stored. Rewrites the same sketches when repeated.
bool RollCompleteBuckets(SqlSession* db, Level level, int64_t until, std::string* error);

// Inside a commit: reports received before sketched_until (committed late: a slow commit,
// another server's clock) are added to the sketches already built for their buckets, at
// every level, so that no machine is left out of them.
// `sketched_until`: how far the sketches went when last looked at (by the writer's own
// last step, or at open), so that a commit does not read it again.
bool SketchLateReports(SqlSession* db, const std::vector<Report>& batch, int64_t sketched_until, std::string* error);
// Whether SketchLateReports has anything to do for the batch.
bool HasLateReports(const std::vector<Report>& batch, int64_t sketched_until);

// One step of deletion of raw reports older than keep_days, in its own transaction.
bool ExpireStep(SqlSession* db, int64_t now_us, int keep_days, bool* more, std::string* error);

}  // namespace palvex
