#include "server/store/maintenance.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "server/store/aggregates.h"
#include "server/store/hll.h"
#include "server/store/transaction.h"

namespace palvex {

bool LargestReportId(SqlSession* db, int64_t* id, std::string* error) {
  *id = 0;
  return db->Query("SELECT COALESCE(MAX(id), 0) FROM reports", {}, [&](const SqlRow& row) {
    *id = row.Int(0);
    return false;
  }, error);
}

namespace {

// Several servers on one PostgreSQL database: one of them does a step at a time (the
// others skip it; the work is the same whoever does it).
const char kPgMaintenanceLock[] = "SELECT pg_try_advisory_xact_lock(7061766578657202)";

// Writes sketches of one level: (game, bucket) -> sketch, replacing what is there. The map's
// order is the table's key order, so that a long run of them (an upgrade) appends.
bool WriteSketches(SqlSession* db, Level level, const std::map<std::pair<int64_t, int64_t>, HllSketch>& sketches,
                   std::string* error) {
  std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> rows;
  rows.reserve(sketches.size());
  for (const auto& [key, sketch] : sketches) rows.emplace_back(key, sketch.Encode());
  return ForEachStatementChunk(db->dialect(), rows.size(), [&](size_t first, size_t n) {
    SqlText sql(db->dialect());
    sql << "INSERT INTO agg_machines (level, game_id, bucket_us, sketch) VALUES ";
    for (size_t k = first; k < first + n; ++k) {
      sql << (k == first ? "(" : ",(");
      sql.Int(static_cast<int>(level)) << ",";
      sql.Int(rows[k].first.first) << ",";
      sql.Int(rows[k].first.second) << ",";
      sql.Blob(rows[k].second) << ")";
    }
    sql << " ON CONFLICT (level, game_id, bucket_us) DO UPDATE SET sketch = excluded.sketch";
    return sql.Run(db, error);
  });
}

}  // namespace

void AppendSketchQuery(SqlText* sql, Level level, int64_t game, int64_t from, int64_t to) {
  *sql << "SELECT sketch FROM agg_machines WHERE level = ";
  sql->Int(static_cast<int>(level)) << " AND game_id = ";
  sql->Int(game) << " AND bucket_us >= ";
  sql->Int(from) << " AND bucket_us < ";
  sql->Int(to);
}

void AppendStepMachinesQuery(SqlText* sql, int64_t from, int64_t to, int64_t after_id) {
  // With after_id, the writer's half of a step wants the few reports committed since the
  // read, out of every report of the step's minutes. Left to choose, SQLite walks the
  // receive-time index over all of those (at a busy minute's end, a fifth of a second of
  // the writer's time, with every waiting report held up): the unary + keeps both
  // databases off that index, so that the reports are found by id.
  const char* received = after_id > 0 ? "+received_us" : "received_us";
  *sql << "SELECT received_us, game_id, machine_id FROM reports WHERE " << received << " >= ";
  sql->Int(from) << " AND " << received << " < ";
  sql->Int(to) << " AND machine_id IS NOT NULL";
  if (after_id > 0) {
    *sql << " AND id > ";
    sql->Int(after_id);
  }
}

bool MergeStoredSketches(SqlSession* db, const SqlText& sql, HllSketch* into, int64_t* rows, std::string* error) {
  *rows = 0;
  bool corrupt = false;
  if (!sql.Run(db, [&](const SqlRow& row) {
        ++*rows;
        corrupt = !into->MergeEncoded(row.Blob(0));
        return !corrupt;
      }, error)) {
    return false;
  }
  if (corrupt) *error = "a stored machine sketch is damaged";
  return !corrupt;
}

namespace {

// The sketches of bucket [start, start + width(level)) merged from the level below, read
// back from the table: for a bucket begun in an earlier step. The games come from the
// bucket's counts (of its hours, or of its days); each game's sketches are one range of
// the key.
bool Roll(SqlSession* db, Level level, int64_t start, std::string* error) {
  const Level below = FinerSketchLevel(level);
  const int64_t width = LevelWidthUs(level);
  std::vector<int64_t> games;
  SqlText list(db->dialect());
  list << "SELECT DISTINCT game_id FROM agg_counts WHERE level IN (";
  list.Int(static_cast<int>(width >= kDayUs ? Level::kDay : Level::kHour)) << ", ";
  list.Int(static_cast<int>(Level::kPending)) << ") AND bucket_us >= ";
  list.Int(start) << " AND bucket_us < ";
  list.Int(start + width);
  if (!list.Run(db, [&](const SqlRow& row) {
        games.push_back(row.Int(0));
        return true;
      }, error)) {
    return false;
  }
  games.push_back(kAllGames);
  std::map<std::pair<int64_t, int64_t>, HllSketch> merged;
  for (int64_t game : games) {
    SqlText sql(db->dialect());
    AppendSketchQuery(&sql, below, game, start, start + width);
    HllSketch sketch;
    int64_t rows = 0;
    if (!MergeStoredSketches(db, sql, &sketch, &rows, error)) return false;
    if (rows > 0) merged[{game, start}] = std::move(sketch);
  }
  return WriteSketches(db, level, merged, error);
}

// Adds the machines of the reports received in [from, to), with ids above after_id, to
// the sketches of their game and minute (and of all games).
bool AddMachines(SqlSession* db, int64_t from, int64_t to, int64_t after_id,
                 std::map<std::pair<int64_t, int64_t>, HllSketch>* minutes, std::string* error) {
  SqlText rows(db->dialect());
  AppendStepMachinesQuery(&rows, from, to, after_id);
  return rows.RunRows(db, [&](const SqlRow& row) {
    int64_t minute = FloorTo(row.Int(0), kMinuteUs);
    uint64_t hash = HashMachineId(row.Text(2));
    (*minutes)[{row.Int(1), minute}].Add(hash);
    (*minutes)[{kAllGames, minute}].Add(hash);
    return true;
  }, error);
}

}  // namespace

bool ReadSketchStep(SqlSession* db, int64_t now_us, int64_t max_step_us, SketchRead* read, std::string* error) {
  *read = SketchRead();
  // One snapshot: the largest id and the rows read are of the same moment.
  ReadSnapshot snapshot(db);
  if (!snapshot.Begin(error)) return false;
  auto done = [&](bool ok) { return ok && snapshot.Commit(error); };
  const int64_t target = FloorTo(now_us - kSketchLagUs, kMinuteUs);
  read->target = target;
  int64_t w = 0;
  bool found = false;
  if (!ReadMeta(db, kMetaSketchedUntil, &w, &found, error)) return done(false);
  read->from = w;
  if (!found) {
    // No step yet on this store: the write half starts them.
    read->due = read->first = true;
    return done(true);
  }
  if (w >= target) return done(true);
  // A stretch without reports is passed in one step (its hours and days are still rolled
  // up below, for the minutes sketched before it); otherwise a step covers at most
  // max_step_us and ends at a day's end at the latest.
  bool any_next = false;
  int64_t next = 0;
  SqlText next_sql(db->dialect());
  next_sql << "SELECT MIN(received_us) FROM reports WHERE received_us >= ";
  next_sql.Int(w);
  if (!next_sql.Run(db, [&](const SqlRow& row) {
        any_next = !row.IsNull(0);
        next = row.Int(0);
        return false;
      }, error)) {
    return done(false);
  }
  int64_t end;
  if (!any_next || FloorTo(next, kMinuteUs) >= target) {
    end = target;
  } else if (FloorTo(next, kMinuteUs) > w) {
    end = FloorTo(next, kMinuteUs);
  } else {
    int64_t step = std::max(kMinuteUs, FloorTo(max_step_us, kMinuteUs));
    end = std::min({target, FloorTo(w, kDayUs) + kDayUs, w + step});
  }
  if (!LargestReportId(db, &read->max_id, error)) return done(false);
  read->due = true;
  read->to = end;
  return done(AddMachines(db, w, end, 0, &read->minutes, error));
}

namespace {

bool WriteSketchStepIn(SqlSession* db, SketchRead* read, bool* more, int64_t* reached, std::string* error) {
  int64_t w = 0;
  bool found = false;
  if (!ReadMeta(db, kMetaSketchedUntil, &w, &found, error)) return false;
  if (read->first) {
    if (found) {  // begun meanwhile (another server): read again
      *reached = w;
      *more = true;
      return true;
    }
    // First step on this store: start at the first report's minute (or now, when empty).
    const int64_t target = read->target;
    bool any = false;
    if (!db->Query("SELECT MIN(received_us) FROM reports", {}, [&](const SqlRow& row) {
          any = !row.IsNull(0);
          if (any) w = FloorTo(row.Int(0), kMinuteUs);
          return false;
        }, error)) {
      return false;
    }
    if (!any) w = target;
    w = std::min(w, target);
    if (!WriteMeta(db, kMetaSketchedUntil, w, error)) return false;
    *reached = w;
    *more = w < target;
    return true;
  }
  if (!found || w != read->from) {  // moved meanwhile (another server): read again
    *reached = found ? w : 0;
    *more = true;
    return true;
  }
  const int64_t end = read->to;
  // Reports committed since the read (ids above its largest) that belong to the step's
  // minutes: committed late, they found no sketch to add themselves to.
  if (!AddMachines(db, w, end, read->max_id, &read->minutes, error)) return false;
  std::map<std::pair<int64_t, int64_t>, HllSketch>& minutes = read->minutes;
  if (!WriteSketches(db, Level::kMinute, minutes, error)) return false;
  // Every coarser level in turn (hours, their spans, days, theirs): the buckets that are
  // complete now and were not before this step. One that began in this step is merged
  // from what the step built at the level below (an upgrade's steps are whole days); one
  // begun in an earlier step from the table, which by then holds the level below.
  const std::map<std::pair<int64_t, int64_t>, HllSketch>* finer = &minutes;
  std::map<std::pair<int64_t, int64_t>, HllSketch> built;
  const std::vector<Level>& levels = SketchLevels();
  for (size_t i = 1; i < levels.size(); ++i) {
    const Level level = levels[i];
    const int64_t width = LevelWidthUs(level);
    std::map<std::pair<int64_t, int64_t>, HllSketch> here;
    for (const auto& [key, sketch] : *finer) {
      const int64_t bucket = FloorTo(key.second, width);
      if (bucket >= w && bucket + width <= end) here[{key.first, bucket}].Merge(sketch);
    }
    if (!WriteSketches(db, level, here, error)) return false;
    const int64_t first = FloorTo(w, width);
    if (first < w && first + width <= end && !Roll(db, level, first, error)) return false;
    built = std::move(here);
    finer = &built;
  }
  if (!WriteMeta(db, kMetaSketchedUntil, end, error)) return false;
  *reached = end;
  *more = end < read->target;
  return true;
}

}  // namespace

bool WriteSketchStep(SqlSession* db, SketchRead* read, bool* more, int64_t* reached, std::string* error) {
  *more = false;
  *reached = read->first ? 0 : read->from;
  if (!read->due) return true;
  *reached = 0;
  WriteTransaction txn(db);
  if (!txn.Begin(error)) return false;
  if (db->dialect() == Dialect::kPostgres) {
    bool mine = false;
    if (!db->Query(kPgMaintenanceLock, {}, [&](const SqlRow& row) {
          mine = row.Int(0) != 0;
          return false;
        }, error)) {
      return false;
    }
    if (!mine) return true;
  }
  if (!WriteSketchStepIn(db, read, more, reached, error) || !txn.Commit(error)) {
    *more = false;
    *reached = 0;
    return false;
  }
  return true;
}

bool RollCompleteBuckets(SqlSession* db, Level level, int64_t until, std::string* error) {
  bool any = false;
  int64_t first = 0;
  SqlText sql(db->dialect());
  sql << "SELECT MIN(bucket_us) FROM agg_counts WHERE level IN (";
  sql.Int(static_cast<int>(Level::kDay)) << ", ";
  sql.Int(static_cast<int>(Level::kPending)) << ")";
  if (!sql.Run(db, [&](const SqlRow& row) {
        any = !row.IsNull(0);
        first = row.Int(0);
        return false;
      }, error)) {
    return false;
  }
  const int64_t width = LevelWidthUs(level);
  for (int64_t bucket = any ? FloorTo(first, width) : until; bucket + width <= until; bucket += width) {
    if (!Roll(db, level, bucket, error)) return false;
  }
  return true;
}

bool SketchStep(SqlSession* db, int64_t now_us, int64_t max_step_us, bool* more, int64_t* reached,
                std::string* error) {
  SketchRead read;
  *more = false;
  *reached = 0;
  return ReadSketchStep(db, now_us, max_step_us, &read, error) && WriteSketchStep(db, &read, more, reached, error);
}

namespace {

bool IsLate(const Report& r, int64_t sketched) { return r.received_us < sketched && r.has_machine_id; }

}  // namespace

bool HasLateReports(const std::vector<Report>& batch, int64_t sketched) {
  return std::any_of(batch.begin(), batch.end(), [&](const Report& r) { return IsLate(r, sketched); });
}

bool SketchLateReports(SqlSession* db, const std::vector<Report>& batch, int64_t sketched, std::string* error) {
  // (level, game, bucket) -> the late machines; only buckets whose sketch exists: every
  // minute before sketched_until, a coarser bucket once it is complete.
  std::map<std::tuple<int, int64_t, int64_t>, HllSketch> late;
  for (const Report& r : batch) {
    if (!IsLate(r, sketched)) continue;
    const uint64_t hash = HashMachineId(r.machine_id);
    for (Level level : SketchLevels()) {
      const int64_t width = LevelWidthUs(level), bucket = FloorTo(r.received_us, width);
      if (bucket + width > sketched && level != Level::kMinute) continue;
      late[{static_cast<int>(level), int64_t{r.game_id}, bucket}].Add(hash);
      late[{static_cast<int>(level), kAllGames, bucket}].Add(hash);
    }
  }
  for (auto& [key, sketch] : late) {
    const auto& [level, game, bucket] = key;
    SqlText read(db->dialect());
    AppendSketchQuery(&read, static_cast<Level>(level), game, bucket, bucket + 1);
    int64_t rows = 0;
    if (!MergeStoredSketches(db, read, &sketch, &rows, error)) return false;
    std::map<std::pair<int64_t, int64_t>, HllSketch> one;
    one[{game, bucket}] = std::move(sketch);
    if (!WriteSketches(db, static_cast<Level>(level), one, error)) return false;
  }
  return true;
}

bool ExpireStep(SqlSession* db, int64_t now_us, int keep_days, bool* more, std::string* error) {
  *more = false;
  WriteTransaction txn(db);
  if (!txn.Begin(error)) return false;
  // Never ahead of the sketches: a report is deleted only once its minute is sketched.
  int64_t sketched = 0, deleted_before = 0;
  bool found = false, deleted_found = false;
  if (!ReadMeta(db, kMetaSketchedUntil, &sketched, &found, error)) return false;
  if (!ReadMeta(db, kMetaRawDeletedBefore, &deleted_before, &deleted_found, error)) return false;
  int64_t cutoff = FloorTo(now_us - keep_days * kDayUs, kMinuteUs);
  if (!found) return txn.Commit(error);
  cutoff = std::min(cutoff, sketched);
  SqlText sql(db->dialect());
  sql << "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE received_us < ";
  sql.Int(cutoff) << " ORDER BY received_us LIMIT ";
  sql.Int(kDeleteBatch) << ") RETURNING id";
  int deleted = 0;
  if (!sql.Run(db, [&](const SqlRow&) {
        ++deleted;
        return true;
      }, error)) {
    return false;
  }
  // Summaries read the ends of a window before this time from whole minutes, since the
  // raw reports there may be gone.
  if (deleted > 0 && (!deleted_found || cutoff > deleted_before) &&
      !WriteMeta(db, kMetaRawDeletedBefore, cutoff, error)) {
    return false;
  }
  if (!txn.Commit(error)) return false;
  *more = deleted == kDeleteBatch;
  return true;
}

}  // namespace palvex
