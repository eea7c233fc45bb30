// The store's schema, its version, and the upgrade of a store written by an earlier release.
//
// Version 1 (the first release) is the `reports` table alone, with the indexes
// reports_received (received_us) and reports_game_received (game_id, received_us), and no
// palvex_meta table. Version 2 adds the aggregates (aggregates.h), palvex_meta, and
// replaces reports_game_received by reports_game_id (game_id, id), which serves exports
// of one game in id order.
//
// Opening a version 1 store upgrades it before anything is served: the aggregates are
// counted from the stored reports in id order, committed every kUpgradeChunk reports
// (upgraded_through_id in palvex_meta records how far, so an interrupted upgrade goes on
// where it stopped), then the index is replaced and the machine sketches are built;
// schema_version is written last.
//
// Version 3 adds machine sketches of spans of 2, 4 and 8 hours and of 2 to 1024 days
// (aggregates.h): opening a version 2 store builds them from its hour and day sketches,
// one level per transaction, then writes schema_version = 3. upgraded_through_level in
// palvex_meta records the last finished step, so an interrupted upgrade goes on after it.
// A server of version 2 would
// not keep those spans up to date, which is why they are a new version.
//
// Version 4: commits add to pending count rows (Level::kPending, aggregates.h), which
// upkeep adds to the minute, hour and day rows once their minute is over; a summary reads
// them with the rest. A server of version 3 would not read them, nor add them up. Opening
// a version 3 store only records the new version: it has no pending rows.
//
// A store of a version this program does not know is refused and left as it is.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/store/sql.h"

namespace palvex {

constexpr int64_t kSchemaVersion = 4;
constexpr int kUpgradeChunk = 500000;

enum class SchemaResult { kReady, kFailed, kRefused };

// Progress lines of a long upgrade (one line, no newline).
using ProgressFn = std::function<void(const std::string& line)>;

// Only reads: kRefused when the store has a schema version this program does not know.
// Run before anything that could change the store (SQLite's switch to WAL rewrites the
// file header).
SchemaResult CheckSchemaVersion(SqlSession* db, std::string* error);

// The statements that create the current schema's tables and indexes (when missing).
std::vector<std::string> CurrentSchemaSql(Dialect dialect);
bool TableExists(SqlSession* db, const char* name, bool* exists, std::string* error);

SchemaResult PrepareSchema(SqlSession* db, int64_t now_us, const ProgressFn& progress, std::string* error);

}  // namespace palvex
