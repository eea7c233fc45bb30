#include "server/store/schema.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "server/store/aggregates.h"
#include "server/store/columns.h"
#include "server/store/maintenance.h"
#include "server/store/transaction.h"
#include "server/timefmt.h"

namespace palvex {

bool TableExists(SqlSession* db, const char* name, bool* exists, std::string* error) {
  SqlText sql(db->dialect());
  if (db->dialect() == Dialect::kSqlite) {
    sql << "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ";
  } else {
    sql << "SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND tablename = ";
  }
  sql.Text(name);
  *exists = false;
  return sql.Run(db, [&](const SqlRow&) {
    *exists = true;
    return false;
  }, error);
}

std::vector<std::string> CurrentSchemaSql(Dialect dialect) {
  std::vector<std::string> sql = {
      ReportsTableSql(dialect),
      "CREATE INDEX IF NOT EXISTS reports_received ON reports (received_us)",
      "CREATE INDEX IF NOT EXISTS reports_game_id ON reports (game_id, id)",
  };
  for (std::string& s : AggregateSchemaSql(dialect)) sql.push_back(std::move(s));
  return sql;
}

namespace {

// Serialises schema creation and upgrades between server processes that start together
// on one PostgreSQL database (held for the whole upgrade, which spans transactions).
const char kPgSchemaLock[] = "SELECT pg_advisory_lock(7061766578657201)";
const char kPgSchemaUnlock[] = "SELECT pg_advisory_unlock(7061766578657201)";

bool ExecAll(SqlSession* db, const std::vector<std::string>& statements, std::string* error) {
  for (const std::string& s : statements) {
    if (!db->Exec(s, error)) return false;
  }
  return true;
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

char* Format(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
char* Format(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, size, fmt, args);
  va_end(args);
  return buf;
}

bool Upgrade(SqlSession* db, int64_t now_us, const ProgressFn& progress, std::string* error) {
  const auto t0 = std::chrono::steady_clock::now();
  char line[256];
  int64_t through = 0, max_id = 0;
  bool found = false;
  if (!InTransaction(db, error, [&] {
        return ExecAll(db, AggregateSchemaSql(db->dialect()), error) &&
               ReadMeta(db, kMetaUpgradedThroughId, &through, &found, error) &&
               (found || WriteMeta(db, kMetaUpgradedThroughId, 0, error));
      })) {
    return false;
  }
  if (!db->Query("SELECT MAX(id) FROM reports", {}, [&](const SqlRow& row) {
        max_id = row.Int(0);
        return false;
      }, error)) {
    return false;
  }
  progress(Format(line, sizeof line,
                  "upgrading the store to schema version %lld: counting reports %lld to %lld into aggregates",
                  static_cast<long long>(kSchemaVersion), static_cast<long long>(through + 1),
                  static_cast<long long>(max_id)));
  // PostgreSQL counts inside the database, a million ids at a time; SQLite counts faster
  // here, in one pass over the rows (its aggregate queries sort each group by apart).
  while (db->dialect() == Dialect::kPostgres && through < max_id) {
    const int64_t last = std::min(max_id, through + 2 * kUpgradeChunk);
    // Each statement groups a million rows by bucket: room enough in memory for that.
    if (!InTransaction(db, error, [&] {
          return db->Exec("SET LOCAL work_mem = '256MB'", error) && CountStoredReports(db, through, last, error) &&
                 WriteMeta(db, kMetaUpgradedThroughId, last, error);
        })) {
      return false;
    }
    through = last;
    progress(Format(line, sizeof line, "upgrade: reports through id %lld of %lld counted (%.0f s)",
                    static_cast<long long>(through), static_cast<long long>(max_id), SecondsSince(t0)));
  }
  for (;;) {
    AggregateDeltas deltas;
    int64_t last = through;
    SqlText sql(db->dialect());
    sql << "SELECT id, received_us, game_id, oper_type, result, error_code FROM reports WHERE id > ";
    sql.Int(through) << " ORDER BY id LIMIT ";
    sql.Int(kUpgradeChunk);
    if (!sql.Run(db, [&](const SqlRow& row) {
          Report r;
          r.received_us = row.Int(1);
          r.game_id = static_cast<int32_t>(row.Int(2));
          r.oper_type = static_cast<int32_t>(row.Int(3));
          r.result = static_cast<int32_t>(row.Int(4));
          r.error_code = static_cast<int32_t>(row.Int(5));
          last = row.Int(0);
          deltas.Add(r, last);
          return true;
        }, error)) {
      return false;
    }
    if (last == through) break;
    if (!InTransaction(db, error, [&] {
          return deltas.Upsert(db, 0, 0, nullptr, error) && WriteMeta(db, kMetaUpgradedThroughId, last, error);
        })) {
      return false;
    }
    through = last;
    progress(Format(line, sizeof line, "upgrade: reports through id %lld of %lld counted (%.0f s)",
                    static_cast<long long>(through), static_cast<long long>(max_id), SecondsSince(t0)));
  }
  progress("upgrade: indexing reports by game and id");
  if (!InTransaction(db, error, [&] {
        return db->Exec("CREATE INDEX IF NOT EXISTS reports_game_id ON reports (game_id, id)", error) &&
               db->Exec("DROP INDEX IF EXISTS reports_game_received", error);
      })) {
    return false;
  }
  progress(Format(line, sizeof line, "upgrade: index built (%.0f s); building machine sketches", SecondsSince(t0)));
  int64_t last_line_day = 0;
  for (bool more = true; more;) {
    int64_t reached = 0;
    if (!SketchStep(db, now_us, kDayUs, &more, &reached, error)) return false;
    if (reached - last_line_day >= 10 * kDayUs || !more) {
      last_line_day = reached;
      progress(Format(line, sizeof line, "upgrade: machine sketches through %s (%.0f s)",
                      FormatIsoMillis(reached).c_str(), SecondsSince(t0)));
    }
  }
  if (!InTransaction(db, error, [&] {
        return DeleteMeta(db, kMetaUpgradedThroughId, error) &&
               WriteMeta(db, kMetaSchemaVersion, kSchemaVersion, error);
      })) {
    return false;
  }
  progress(Format(line, sizeof line, "upgrade: done in %.0f s", SecondsSince(t0)));
  return true;
}

// Version 2 -> 3: the sketch levels that version 2 did not keep, each built from the level
// below it (finest first), for every bucket the stored sketches complete. Each step
// commits with upgraded_through_level: the last level it built, or Level::kRaw for the
// first step (SQLite's sketches moved to their rowid table). An upgrade stopped anywhere
// (a kill loses at most the step under way, whose transaction never commits) goes on
// after its last finished step instead of moving every sketch again and rebuilding every
// level; schema_version is written last, with the resume point removed.
bool UpgradeSketchLevels(SqlSession* db, const ProgressFn& progress, std::string* error) {
  const auto t0 = std::chrono::steady_clock::now();
  char line[256];
  int64_t until = 0, through = 0;
  bool found = false, resumed = false;
  if (!ReadMeta(db, kMetaSketchedUntil, &until, &found, error) ||
      !ReadMeta(db, kMetaUpgradedThroughLevel, &through, &resumed, error)) {
    return false;
  }
  if (resumed) {
    // A server of version 2 that opened the store meanwhile sketched further minutes: the
    // levels built end where they ended, so they are all built again (over the moved
    // sketches).
    int64_t began = 0;
    bool known = false;
    if (!ReadMeta(db, kMetaUpgradedSketchedUntil, &began, &known, error)) return false;
    if (!known || began != until) through = static_cast<int64_t>(Level::kRaw);
    progress(Format(line, sizeof line,
                    "upgrading the store to schema version %lld: machine sketches of longer spans, going on after "
                    "level %lld",
                    static_cast<long long>(kSchemaVersion), static_cast<long long>(through)));
  } else {
    progress(Format(line, sizeof line, "upgrading the store to schema version %lld: machine sketches of longer spans",
                    static_cast<long long>(kSchemaVersion)));
    // SQLite: version 2 kept the sketches in a WITHOUT ROWID table, where every lookup
    // read whole sketches on its way down (aggregates.cpp); they move to a rowid table.
    through = static_cast<int64_t>(Level::kRaw);
    if (!InTransaction(db, error, [&] {
          return (db->dialect() != Dialect::kSqlite ||
                  (db->Exec("DROP TABLE IF EXISTS agg_machines_v3", error) &&
                   db->Exec(MachinesTableSql(db->dialect(), "agg_machines_v3"), error) &&
                   db->Exec("INSERT INTO agg_machines_v3 (level, bucket_us, game_id, sketch) "
                            "SELECT level, bucket_us, game_id, sketch FROM agg_machines",
                            error) &&
                   db->Exec("DROP TABLE agg_machines", error) &&
                   db->Exec("ALTER TABLE agg_machines_v3 RENAME TO agg_machines", error))) &&
                 WriteMeta(db, kMetaUpgradedThroughLevel, through, error) &&
                 WriteMeta(db, kMetaUpgradedSketchedUntil, until, error);
        })) {
      return false;
    }
    progress(Format(line, sizeof line, "upgrade: machine sketches moved (%.0f s)", SecondsSince(t0)));
  }
  // The levels after the last one finished, in the order they are built.
  const std::vector<Level>& levels = SketchLevels();
  auto next = levels.begin();
  if (through != static_cast<int64_t>(Level::kRaw)) {
    next = std::find(levels.begin(), levels.end(), static_cast<Level>(through));
    if (next == levels.end()) {
      *error = "the store's interrupted upgrade recorded an unknown sketch level " + std::to_string(through);
      return false;
    }
    ++next;
  }
  for (; next != levels.end(); ++next) {
    const Level level = *next;
    if (!found || level == Level::kMinute || level == Level::kHour || level == Level::kDay) continue;
    if (!InTransaction(db, error, [&] {
          return RollCompleteBuckets(db, level, until, error) &&
                 WriteMeta(db, kMetaUpgradedThroughLevel, static_cast<int64_t>(level), error);
        })) {
      return false;
    }
    const int64_t width = LevelWidthUs(level);
    const bool days = width >= kDayUs;
    progress(Format(line, sizeof line, "upgrade: sketches of %lld-%s spans built (%.0f s)",
                    static_cast<long long>(width / (days ? kDayUs : kHourUs)), days ? "day" : "hour",
                    SecondsSince(t0)));
  }
  if (!InTransaction(db, error, [&] {
        return DeleteMeta(db, kMetaUpgradedThroughLevel, error) &&
               DeleteMeta(db, kMetaUpgradedSketchedUntil, error) &&
               WriteMeta(db, kMetaSchemaVersion, kSchemaVersion, error);
      })) {
    return false;
  }
  progress(Format(line, sizeof line, "upgrade: done in %.0f s", SecondsSince(t0)));
  return true;
}

// The version recorded in the store; *found false when it has none (yet).
bool StoredVersion(SqlSession* db, bool* has_meta, int64_t* version, bool* found, std::string* error) {
  *found = false;
  if (!TableExists(db, "palvex_meta", has_meta, error)) return false;
  return !*has_meta || ReadMeta(db, kMetaSchemaVersion, version, found, error);
}

SchemaResult Refuse(int64_t version, std::string* error) {
  *error = "the store has schema version " + std::to_string(version) + ", newer than this palvex-server knows (" +
           std::to_string(kSchemaVersion) + "): it was written by a later release; refusing to use or change it";
  return SchemaResult::kRefused;
}

SchemaResult PrepareLocked(SqlSession* db, int64_t now_us, const ProgressFn& progress, std::string* error) {
  bool has_meta = false, has_reports = false, found = false;
  int64_t version = 0;
  if (!StoredVersion(db, &has_meta, &version, &found, error) || !TableExists(db, "reports", &has_reports, error)) {
    return SchemaResult::kFailed;
  }
  if (has_meta) {
    if (found && version > kSchemaVersion) return Refuse(version, error);
    if (found && version == 2) {
      return UpgradeSketchLevels(db, progress, error) ? SchemaResult::kReady : SchemaResult::kFailed;
    }
    if (found && version == 3) {
      bool ok = InTransaction(db, error, [&] { return WriteMeta(db, kMetaSchemaVersion, kSchemaVersion, error); });
      return ok ? SchemaResult::kReady : SchemaResult::kFailed;
    }
    if (found) return SchemaResult::kReady;
    // No version yet: an upgrade was interrupted; it goes on where it stopped.
    return Upgrade(db, now_us, progress, error) ? SchemaResult::kReady : SchemaResult::kFailed;
  }
  if (has_reports) {
    return Upgrade(db, now_us, progress, error) ? SchemaResult::kReady : SchemaResult::kFailed;
  }
  bool ok = InTransaction(db, error, [&] {
    return ExecAll(db, CurrentSchemaSql(db->dialect()), error) &&
           WriteMeta(db, kMetaSchemaVersion, kSchemaVersion, error);
  });
  return ok ? SchemaResult::kReady : SchemaResult::kFailed;
}

}  // namespace

SchemaResult CheckSchemaVersion(SqlSession* db, std::string* error) {
  bool has_meta = false, found = false;
  int64_t version = 0;
  if (!StoredVersion(db, &has_meta, &version, &found, error)) return SchemaResult::kFailed;
  if (found && version > kSchemaVersion) return Refuse(version, error);
  // A copy into this store that did not finish: its tables hold part of another store.
  bool copying = false;
  int64_t ignored = 0;
  if (has_meta && !ReadMeta(db, kMetaCopyInProgress, &ignored, &copying, error)) return SchemaResult::kFailed;
  if (copying) {
    *error = "a copy into this store did not finish (palvex-server copy): copy it again with --replace";
    return SchemaResult::kRefused;
  }
  return SchemaResult::kReady;
}

SchemaResult PrepareSchema(SqlSession* db, int64_t now_us, const ProgressFn& progress, std::string* error) {
  if (db->dialect() == Dialect::kSqlite) {
    // 32 MiB of page cache while an upgrade runs its long series of upserts into the
    // aggregates, so that they do not spill a page at every step; serving goes back to
    // SQLite's default.
    if (!db->Exec("PRAGMA cache_size=-32768", error)) return SchemaResult::kFailed;
    SchemaResult result = PrepareLocked(db, now_us, progress, error);
    if (!db->Exec("PRAGMA cache_size=-2000", error)) return SchemaResult::kFailed;
    return result;
  }
  if (!db->Exec(kPgSchemaLock, error)) return SchemaResult::kFailed;
  SchemaResult result = PrepareLocked(db, now_us, progress, error);
  // Same schema version either way (a server without it reads and writes these tables
  // as before), so this is done on every open, not by an upgrade.
  if (result == SchemaResult::kReady && !CoverAggregateKeys(db, error)) result = SchemaResult::kFailed;
  std::string ignored;
  db->Exec(kPgSchemaUnlock, &ignored);
  return result;
}

}  // namespace palvex
