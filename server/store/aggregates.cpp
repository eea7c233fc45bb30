#include "server/store/aggregates.h"

#include <algorithm>

#include "server/store/transaction.h"

namespace palvex {

int64_t LevelWidthUs(Level level) {
  switch (level) {
    case Level::kRaw: return 1;
    case Level::kMinute: return kMinuteUs;
    case Level::kHour: return kHourUs;
    case Level::kDay: return kDayUs;
    case Level::k2Hours:
    case Level::k4Hours:
    case Level::k8Hours: return kHourUs << (static_cast<int>(level) - static_cast<int>(Level::kDay));
    default: break;
  }
  const int n = static_cast<int>(level);
  if (n >= static_cast<int>(Level::k2Days) && n <= static_cast<int>(Level::k1024Days)) {
    return kDayUs << (n - static_cast<int>(Level::k8Hours));
  }
  return 1;
}

const std::vector<Level>& SketchLevels() {
  static const std::vector<Level> levels = [] {
    std::vector<Level> v = {Level::kMinute, Level::kHour, Level::k2Hours, Level::k4Hours, Level::k8Hours, Level::kDay};
    for (int n = static_cast<int>(Level::k2Days); n <= static_cast<int>(Level::k1024Days); ++n) {
      v.push_back(static_cast<Level>(n));
    }
    return v;
  }();
  return levels;
}

Level FinerSketchLevel(Level level) {
  const std::vector<Level>& v = SketchLevels();
  auto it = std::find(v.begin(), v.end(), level);
  return it == v.begin() || it == v.end() ? Level::kRaw : *(it - 1);
}

int64_t FloorTo(int64_t t, int64_t width) {
  int64_t q = t / width;
  if (t % width != 0 && t < 0) --q;
  return q * width;
}

int64_t CeilTo(int64_t t, int64_t width) {
  int64_t f = FloorTo(t, width);
  return f == t ? t : f + width;
}

namespace {

// Pieces of [from, to) with the levels ladder[0..top], finest first, left to right
// (top -1: raw reports only).
void DecomposeInto(int64_t from, int64_t to, const Level* ladder, int top, int64_t raw_floor,
                   std::vector<Piece>* out) {
  if (from >= to) return;
  if (top < 0) {
    if (to <= raw_floor) {
      // The raw reports here may be gone: count the whole minute from its aggregates
      // instead (the edge is then exact to the minute, not to the microsecond).
      int64_t start = FloorTo(from, kMinuteUs);
      if (out->empty() || out->back().level != Level::kMinute || out->back().to <= start) {
        out->push_back({Level::kMinute, start, start + 1});
      }
      return;
    }
    out->push_back({Level::kRaw, from, to});
    return;
  }
  const Level level = ladder[top];
  int64_t width = LevelWidthUs(level);
  int64_t a = CeilTo(from, width), b = FloorTo(to, width);
  if (a >= b) {
    DecomposeInto(from, to, ladder, top - 1, raw_floor, out);
    return;
  }
  DecomposeInto(from, a, ladder, top - 1, raw_floor, out);
  out->push_back({level, a, b});
  DecomposeInto(b, to, ladder, top - 1, raw_floor, out);
}

}  // namespace

std::vector<Piece> Decompose(int64_t from, int64_t to, Level top, int64_t raw_floor) {
  static constexpr Level kCountLevels[] = {Level::kMinute, Level::kHour, Level::kDay};
  std::vector<Piece> out;
  DecomposeInto(from, to, kCountLevels, static_cast<int>(top) - 1, raw_floor, &out);
  return out;
}

std::vector<Piece> DecomposeTrimmed(int64_t from, int64_t to, int64_t raw_floor,
                                    std::vector<std::pair<int64_t, int64_t>>* trimmed) {
  const int64_t a = CeilTo(from, kHourUs), b = FloorTo(to, kHourUs);
  // Raw reports before raw_floor may be gone: those ends stay as Decompose makes them.
  if (a >= b || from <= raw_floor) return Decompose(from, to, Level::kDay, raw_floor);
  std::vector<Piece> out;
  // Start: the hour [a - 1 h, a), less [a - 1 h, from) when that is fewer minutes than
  // [from, a).
  const int64_t from_minute = FloorTo(from, kMinuteUs);
  if (from < a && from_minute - (a - kHourUs) < a - CeilTo(from, kMinuteUs)) {
    out.push_back({Level::kHour, a - kHourUs, a - kHourUs + 1, Piece::Role::kEdgeHour});
    if (from_minute > a - kHourUs) out.push_back({Level::kMinute, a - kHourUs, from_minute, Piece::Role::kOutside});
    if (from > from_minute) out.push_back({Level::kRaw, from_minute, from, Piece::Role::kOutside});
    trimmed->push_back({from, a});
  } else {
    for (const Piece& p : Decompose(from, a, Level::kMinute, raw_floor)) out.push_back(p);
  }
  for (const Piece& p : Decompose(a, b, Level::kDay, raw_floor)) out.push_back(p);
  // End: the hour [b, b + 1 h), less [to, b + 1 h) when that is fewer minutes than [b, to).
  const int64_t to_minute = CeilTo(to, kMinuteUs);
  if (to > b && b + kHourUs - to_minute < FloorTo(to, kMinuteUs) - b) {
    out.push_back({Level::kHour, b, b + 1, Piece::Role::kEdgeHour});
    if (to_minute > to) out.push_back({Level::kRaw, to, to_minute, Piece::Role::kOutside});
    if (b + kHourUs > to_minute) out.push_back({Level::kMinute, to_minute, b + kHourUs, Piece::Role::kOutside});
    trimmed->push_back({b, to});
  } else {
    for (const Piece& p : Decompose(b, to, Level::kMinute, raw_floor)) out.push_back(p);
  }
  return out;
}

std::vector<Piece> DecomposeSketches(int64_t from, int64_t to, int64_t raw_floor) {
  const std::vector<Level>& levels = SketchLevels();
  std::vector<Piece> out;
  DecomposeInto(from, to, levels.data(), static_cast<int>(levels.size()) - 1, raw_floor, &out);
  return out;
}

void AggregateDeltas::Add(const Report& r, int64_t id) {
  for (Level level : {Level::kMinute, Level::kHour, Level::kDay}) {
    AddAt(level, FloorTo(r.received_us, LevelWidthUs(level)), r, id);
  }
}

void AggregateDeltas::AddPending(const Report& r) {
  AddAt(Level::kPending, FloorTo(r.received_us, kMinuteUs), r, 0);
}

void AggregateDeltas::AddAt(Level level, int64_t bucket, const Report& r, int64_t id) {
  const bool ok = r.result == 0;
  Count& c = counts_[CountKey(static_cast<int>(level), bucket, r.game_id, r.oper_type)];
  (ok ? c.success : c.failure) += 1;
  c.first_us = std::min(c.first_us, r.received_us);
  c.last_us = std::max(c.last_us, r.received_us);
  if (id != 0) {
    c.min_id = std::min(c.min_id, id);
    c.max_id = std::max(c.max_id, id);
  }
  if (r.error_code != 0) {
    errors_[ErrorKey(static_cast<int>(level), r.game_id, bucket, r.error_code)] += 1;
    errors_[ErrorKey(static_cast<int>(level), kAllGames, bucket, r.error_code)] += 1;
  }
}

namespace {

// What an agg_counts row already there takes from the one being added.
void AppendCountsConflict(SqlText* sql) {
  const std::string lo = sql->Least(), hi = sql->Greatest();
  *sql << " ON CONFLICT (level, bucket_us, game_id, oper_type) DO UPDATE SET "
          "success = agg_counts.success + excluded.success, "
          "failure = agg_counts.failure + excluded.failure, "
          "first_us = " << lo << "(agg_counts.first_us, excluded.first_us), "
          "last_us = " << hi << "(agg_counts.last_us, excluded.last_us), "
          "min_id = " << lo << "(agg_counts.min_id, excluded.min_id), "
          "max_id = " << hi << "(agg_counts.max_id, excluded.max_id)";
}

void AppendErrorsConflict(SqlText* sql) {
  *sql << " ON CONFLICT (level, game_id, bucket_us, error_code) DO UPDATE SET n = agg_errors.n + excluded.n";
}

// The four values of a row's key, each followed by a comma.
void AppendKey(SqlText* sql, const std::tuple<int, int64_t, int64_t, int64_t>& key) {
  sql->Int(std::get<0>(key)) << ",";
  sql->Int(std::get<1>(key)) << ",";
  sql->Int(std::get<2>(key)) << ",";
  sql->Int(std::get<3>(key)) << ",";
}

// The same into the first four of a row's column arrays.
void AppendKeyToArrays(PgArray* columns, const std::tuple<int, int64_t, int64_t, int64_t>& key) {
  columns[0].Int(std::get<0>(key));
  columns[1].Int(std::get<1>(key));
  columns[2].Int(std::get<2>(key));
  columns[3].Int(std::get<3>(key));
}

}  // namespace

template <typename It>
void AggregateDeltas::AppendCountsInsert(SqlText* sql, It first, It last, int64_t min_id, int64_t max_id) {
  *sql << "INSERT INTO agg_counts (level, bucket_us, game_id, oper_type, success, failure, first_us, "
          "last_us, min_id, max_id) VALUES ";
  for (It it = first; it != last; ++it) {
    const auto& [key, c] = *it;
    *sql << (it == first ? "(" : ",(");
    AppendKey(sql, key);
    sql->Int(c.success) << ",";
    sql->Int(c.failure) << ",";
    sql->Int(c.first_us) << ",";
    sql->Int(c.last_us) << ",";
    sql->Int(c.min_id <= c.max_id ? c.min_id : min_id) << ",";
    sql->Int(c.min_id <= c.max_id ? c.max_id : max_id) << ")";
  }
  AppendCountsConflict(sql);
}

template <typename It>
void AggregateDeltas::AppendErrorsInsert(SqlText* sql, It first, It last) {
  *sql << "INSERT INTO agg_errors (level, game_id, bucket_us, error_code, n) VALUES ";
  for (It it = first; it != last; ++it) {
    const auto& [key, count] = *it;
    *sql << (it == first ? "(" : ",(");
    AppendKey(sql, key);
    sql->Int(count) << ")";
  }
  AppendErrorsConflict(sql);
}

bool AggregateDeltas::Upsert(SqlSession* db, int64_t min_id, int64_t max_id, StatementShapes* shapes,
                             std::string* error) const {
  const Dialect d = db->dialect();
  auto shape = [shapes](StatementShapes::Kind kind, size_t n) { return shapes ? shapes->Find(kind, n) : nullptr; };
  std::vector<std::pair<CountKey, Count>> counts(counts_.begin(), counts_.end());
  bool ok = ForEachStatementChunk(d, counts.size(), [&](size_t first, size_t n) {
    SqlText sql(d, n * 10, shape(StatementShapes::kCounts, n));
    AppendCountsInsert(&sql, counts.begin() + first, counts.begin() + first + n, min_id, max_id);
    return sql.Run(db, error);
  });
  if (!ok) return false;
  std::vector<std::pair<ErrorKey, int64_t>> errors(errors_.begin(), errors_.end());
  return ForEachStatementChunk(d, errors.size(), [&](size_t first, size_t n) {
    SqlText sql(d, n * 5, shape(StatementShapes::kErrors, n));
    AppendErrorsInsert(&sql, errors.begin() + first, errors.begin() + first + n);
    return sql.Run(db, error);
  });
}

void AggregateDeltas::AppendUpsertClauses(SqlText* sql) const {
  // One array per column, so that the statement's text is the same for every batch. Rows
  // go in key order, as Upsert writes them; a row with no id of its own (NULL) takes the
  // batch's range from `ids`.
  PgArray c[10];
  for (const auto& [key, v] : counts_) {
    AppendKeyToArrays(c, key);
    c[4].Int(v.success);
    c[5].Int(v.failure);
    c[6].Int(v.first_us);
    c[7].Int(v.last_us);
    if (v.min_id <= v.max_id) {
      c[8].Int(v.min_id);
      c[9].Int(v.max_id);
    } else {
      c[8].Null();
      c[9].Null();
    }
  }
  *sql << ", counted AS (INSERT INTO agg_counts (level, bucket_us, game_id, oper_type, success, failure, "
          "first_us, last_us, min_id, max_id) SELECT v.l, v.b, v.g, v.o, v.s, v.f, v.fu, v.lu, "
          "COALESCE(v.lo, ids.lo), COALESCE(v.hi, ids.hi) FROM unnest(";
  for (int i = 0; i < 10; ++i) {
    if (i) *sql << ",";
    sql->Array(c[i].Take(), "bigint[]");
  }
  *sql << ") AS v(l, b, g, o, s, f, fu, lu, lo, hi) CROSS JOIN ids ORDER BY v.l, v.b, v.g, v.o";
  AppendCountsConflict(sql);
  *sql << ")";
  PgArray e[5];
  for (const auto& [key, n] : errors_) {
    AppendKeyToArrays(e, key);
    e[4].Int(n);
  }
  *sql << ", errors_counted AS (INSERT INTO agg_errors (level, game_id, bucket_us, error_code, n) "
          "SELECT * FROM unnest(";
  for (int i = 0; i < 5; ++i) {
    if (i) *sql << ",";
    sql->Array(e[i].Take(), "bigint[]");
  }
  *sql << ") AS v(l, g, b, e, n) ORDER BY v.l, v.g, v.b, v.e";
  AppendErrorsConflict(sql);
  *sql << ")";
}

bool CountStoredReports(SqlSession* db, int64_t after_id, int64_t through_id, std::string* error) {
  const Dialect d = db->dialect();
  for (Level level : {Level::kMinute, Level::kHour, Level::kDay}) {
    const int64_t width = LevelWidthUs(level);
    // Receive times are never negative, so integer division floors them.
    SqlText counts(d);
    counts << "INSERT INTO agg_counts (level, bucket_us, game_id, oper_type, success, failure, first_us, last_us, "
              "min_id, max_id) SELECT ";
    counts.Int(static_cast<int>(level)) << ", (received_us / ";
    counts.Int(width) << ") * ";
    counts.Int(width) << " AS b, game_id, oper_type, SUM(CASE WHEN result = 0 THEN 1 ELSE 0 END), "
                         "SUM(CASE WHEN result = 0 THEN 0 ELSE 1 END), MIN(received_us), MAX(received_us), "
                         "MIN(id), MAX(id) FROM reports WHERE id > ";
    counts.Int(after_id) << " AND id <= ";
    counts.Int(through_id) << " GROUP BY b, game_id, oper_type";
    AppendCountsConflict(&counts);
    if (!counts.Run(db, error)) return false;
    for (bool all_games : {false, true}) {
      SqlText errors(d);
      errors << "INSERT INTO agg_errors (level, game_id, bucket_us, error_code, n) SELECT ";
      errors.Int(static_cast<int>(level)) << ", ";
      if (all_games) {
        errors.Int(kAllGames) << " AS g";
      } else {
        errors << "game_id AS g";
      }
      errors << ", (received_us / ";
      errors.Int(width) << ") * ";
      errors.Int(width) << " AS b, error_code, COUNT(*) FROM reports WHERE id > ";
      errors.Int(after_id) << " AND id <= ";
      errors.Int(through_id) << " AND error_code <> 0 GROUP BY g, b, error_code";
      AppendErrorsConflict(&errors);
      if (!errors.Run(db, error)) return false;
    }
  }
  return true;
}

namespace {

// "INSERT INTO agg_counts ... SELECT" of the pending rows of `src` summed into `level`'s
// buckets; the caller adds the filter, the GROUP BY and the conflict clause.
void AppendPendingCounts(SqlText* sql, Level level, const char* src) {
  const int64_t width = LevelWidthUs(level);
  *sql << "INSERT INTO agg_counts (level, bucket_us, game_id, oper_type, success, failure, first_us, last_us, "
          "min_id, max_id) SELECT ";
  sql->Int(static_cast<int>(level)) << ", (bucket_us / ";
  sql->Int(width) << ") * ";
  sql->Int(width) << " AS b, game_id, oper_type, SUM(success), SUM(failure), MIN(first_us), MAX(last_us), "
                     "MIN(min_id), MAX(max_id) FROM " << src;
}

// The same for agg_errors.
void AppendPendingErrors(SqlText* sql, Level level, const char* src) {
  const int64_t width = LevelWidthUs(level);
  *sql << "INSERT INTO agg_errors (level, game_id, bucket_us, error_code, n) SELECT ";
  sql->Int(static_cast<int>(level)) << ", game_id, (bucket_us / ";
  sql->Int(width) << ") * ";
  sql->Int(width) << " AS b, error_code, SUM(n) FROM " << src;
}

// "level = <pending> AND bucket_us < before"
void AppendPendingBefore(SqlText* sql, int64_t before_us) {
  *sql << "level = ";
  sql->Int(static_cast<int>(Level::kPending)) << " AND bucket_us < ";
  sql->Int(before_us);
}

}  // namespace

bool AddPendingRows(SqlSession* db, int64_t now_us, std::string* error) {
  const Dialect d = db->dialect();
  // A minute is added once the next one is over too: reports received at its end may
  // still be on their way to a commit. One received later still (a commit held up, or a
  // second server whose clock is behind) makes a pending row again, added at the next step.
  const int64_t before = FloorTo(now_us, kMinuteUs) - kMinuteUs;
  // Most steps find nothing: one look before any write. (A report with an error code adds
  // pending rows to both tables in one commit, and a step removes both in one: rows in
  // agg_errors alone never wait.)
  SqlText probe(d);
  probe << "SELECT 1 FROM agg_counts WHERE ";
  AppendPendingBefore(&probe, before);
  probe << " LIMIT 1";
  bool any = false;
  if (!probe.Run(db, [&](const SqlRow&) {
        any = true;
        return false;
      }, error)) {
    return false;
  }
  if (!any) return true;
  const Level kLevels[] = {Level::kMinute, Level::kHour, Level::kDay};
  if (d == Dialect::kPostgres) {
    // One statement: the rows deleted are exactly the rows added, whatever another server
    // on the database commits meanwhile (a pending row it adds to after the delete is a
    // new row, added at the next step). Each table's rows are locked in key order first,
    // the order in which commits upsert them. (Only a report received minutes late shares
    // rows with this step; this server's own commits run on this connection, not beside it.)
    SqlText sql(d);
    sql << "WITH kc AS (SELECT level, bucket_us, game_id, oper_type FROM agg_counts WHERE ";
    AppendPendingBefore(&sql, before);
    sql << " ORDER BY 1, 2, 3, 4 FOR UPDATE), "
           "ke AS (SELECT level, game_id, bucket_us, error_code FROM agg_errors WHERE ";
    AppendPendingBefore(&sql, before);
    sql << " ORDER BY 1, 2, 3, 4 FOR UPDATE), "
           "c AS (DELETE FROM agg_counts a USING kc WHERE a.level = kc.level AND a.bucket_us = kc.bucket_us "
           "AND a.game_id = kc.game_id AND a.oper_type = kc.oper_type RETURNING a.bucket_us, a.game_id, "
           "a.oper_type, a.success, a.failure, a.first_us, a.last_us, a.min_id, a.max_id), "
           "e AS (DELETE FROM agg_errors a USING ke WHERE a.level = ke.level AND a.game_id = ke.game_id "
           "AND a.bucket_us = ke.bucket_us AND a.error_code = ke.error_code RETURNING a.game_id, a.bucket_us, "
           "a.error_code, a.n)";
    int n = 0;
    for (Level level : kLevels) {
      sql << ", c" << std::to_string(n) << " AS (";
      AppendPendingCounts(&sql, level, "c");
      sql << " GROUP BY b, game_id, oper_type ORDER BY b, game_id, oper_type";
      AppendCountsConflict(&sql);
      sql << "), e" << std::to_string(n) << " AS (";
      AppendPendingErrors(&sql, level, "e");
      sql << " GROUP BY game_id, b, error_code ORDER BY game_id, b, error_code";
      AppendErrorsConflict(&sql);
      sql << ")";
      ++n;
    }
    sql << " SELECT 1";
    return sql.Run(db, error);
  }
  // SQLite: one writer at a time holds the write lock, so what is read is what is deleted.
  return InTransaction(db, error, [&] {
    for (Level level : kLevels) {
      SqlText counts(d), errors(d);
      AppendPendingCounts(&counts, level, "agg_counts WHERE ");
      AppendPendingBefore(&counts, before);
      counts << " GROUP BY b, game_id, oper_type";
      AppendCountsConflict(&counts);
      AppendPendingErrors(&errors, level, "agg_errors WHERE ");
      AppendPendingBefore(&errors, before);
      errors << " GROUP BY game_id, b, error_code";
      AppendErrorsConflict(&errors);
      if (!counts.Run(db, error) || !errors.Run(db, error)) return false;
    }
    for (const char* table : {"agg_counts", "agg_errors"}) {
      SqlText del(d);
      del << "DELETE FROM " << table << " WHERE ";
      AppendPendingBefore(&del, before);
      if (!del.Run(db, error)) return false;
    }
    return true;
  });
}

std::string MachinesTableSql(Dialect dialect, const char* name) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + name +
         " (level INTEGER NOT NULL, bucket_us BIGINT NOT NULL, game_id BIGINT NOT NULL, sketch " +
         (dialect == Dialect::kSqlite ? "BLOB" : "BYTEA") + " NOT NULL, PRIMARY KEY (level, game_id, bucket_us))";
}

std::vector<std::string> AggregateSchemaSql(Dialect dialect) {
  // SQLite keeps the count tables in their key order (WITHOUT ROWID): a range of buckets
  // is one contiguous read. Not agg_machines: a sketch of up to 64 KiB overflows its page,
  // and in a WITHOUT ROWID table each key compared on the way down the tree to such a row
  // is read whole, overflow pages and all (a dozen full sketches per lookup). As a rowid
  // table its key is an index of the key columns alone, and only the rows found are read.
  // PostgreSQL reads all three through the primary key index.
  // agg_errors and agg_machines are always read for one game id (a game, or kAllGames),
  // so it comes before the bucket in their keys; agg_counts is read for every game at
  // once as often as for one.
  const std::string clustered = dialect == Dialect::kSqlite ? " WITHOUT ROWID" : "";
  std::vector<std::string> sql = {
      "CREATE TABLE IF NOT EXISTS palvex_meta (key TEXT PRIMARY KEY, value BIGINT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS agg_counts (level INTEGER NOT NULL, bucket_us BIGINT NOT NULL, "
      "game_id BIGINT NOT NULL, oper_type BIGINT NOT NULL, success BIGINT NOT NULL, "
      "failure BIGINT NOT NULL, first_us BIGINT NOT NULL, last_us BIGINT NOT NULL, "
      "min_id BIGINT NOT NULL, max_id BIGINT NOT NULL, "
      "PRIMARY KEY (level, bucket_us, game_id, oper_type))" + clustered,
      "CREATE TABLE IF NOT EXISTS agg_errors (level INTEGER NOT NULL, bucket_us BIGINT NOT NULL, "
      "game_id BIGINT NOT NULL, error_code BIGINT NOT NULL, n BIGINT NOT NULL, "
      "PRIMARY KEY (level, game_id, bucket_us, error_code))" + clustered,
      MachinesTableSql(dialect, "agg_machines"),
  };
  // A summary reads ~100 day sketches of 64 KiB: stored as they are, not compressed (they
  // hardly compress, and decompressing them was most of a summary's time).
  if (dialect == Dialect::kPostgres) sql.push_back("ALTER TABLE agg_machines ALTER COLUMN sketch SET STORAGE EXTERNAL");
  return sql;
}

bool CoverAggregateKeys(SqlSession* db, std::string* error) {
  if (db->dialect() != Dialect::kPostgres) return true;
  struct Covered {
    const char* table;
    const char* key;
    const char* values;
  };
  static const Covered kTables[] = {
      {"agg_counts", "level, bucket_us, game_id, oper_type", "success, failure, first_us, last_us, min_id, max_id"},
      {"agg_errors", "level, game_id, bucket_us, error_code", "n"},
  };
  for (const Covered& t : kTables) {
    const std::string index = std::string(t.table) + "_pkey";
    // indnatts counts the key and the included columns, indnkeyatts the key alone.
    bool covered = false;
    SqlText check(db->dialect());
    check << "SELECT i.indnatts > i.indnkeyatts FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c "
             "ON c.oid = i.indexrelid WHERE c.relname = ";
    check.Text(index) << " AND c.relnamespace = current_schema()::regnamespace";
    if (!check.Run(db, [&](const SqlRow& row) {
          covered = row.Int(0) != 0;
          return false;
        }, error)) {
      return false;
    }
    if (covered) continue;
    // One statement: the table never goes without its key, and a failure leaves it as it was.
    const std::string rebuild = std::string("ALTER TABLE ") + t.table + " DROP CONSTRAINT " + index +
                                ", ADD CONSTRAINT " + index + " PRIMARY KEY (" + t.key + ") INCLUDE (" + t.values +
                                ")";
    // An index-only scan skips the table only for pages the visibility map calls
    // all-visible, which VACUUM writes. By default VACUUM may skip cleaning the indexes
    // when few pages hold dead rows, and then leaves exactly those pages (the buckets
    // batches updated last, which summaries read) not all-visible: these tables always
    // have the indexes cleaned, by this VACUUM and by autovacuum after it.
    const std::string cleanup = std::string("ALTER TABLE ") + t.table + " SET (vacuum_index_cleanup = on)";
    if (!db->Exec(rebuild, error) || !db->Exec(cleanup, error) ||
        !db->Exec(std::string("VACUUM ANALYZE ") + t.table, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace palvex
