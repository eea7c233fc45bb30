#include "server/store/read_path.h"

#include <algorithm>
#include <unordered_set>

#include "server/store/aggregates.h"
#include "server/store/columns.h"
#include "server/store/hll.h"

namespace palvex {
namespace {

// A read snapshot: every figure of a summary describes the same rows.
const char* BeginReadSql(Dialect dialect) {
  return dialect == Dialect::kSqlite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
}

// Machine ids counted exactly (in a set) when a window is read from raw reports only;
// beyond this many the sketch alone counts them.
constexpr size_t kMaxExactMachines = 1000000;

struct Window {
  int64_t from, to;
};
Window WindowOf(const ReportFilter& f) { return {f.from_us.value_or(kTimeMin), f.to_us.value_or(kTimeMax)}; }

Level LevelOfBucket(int64_t bucket_us) {
  return bucket_us == kMinuteUs ? Level::kMinute : bucket_us == kHourUs ? Level::kHour : Level::kDay;
}

// "(... UNION ALL ...) s": the rows that count the pieces, as
//   game_id, oper_type, bucket_us, success, failure, first_us, last_us, min_id, max_id
// from agg_counts, and one row per report (bucket_us = its receive time) for raw pieces.
// In the raw parts, "+game_id" keeps SQLite on the receive-time index (a piece is less
// than a minute of reports), not on the game index (every report of the game).
void CountSource(const std::vector<Piece>& pieces, const std::optional<int32_t>& game, SqlText* sql) {
  *sql << "(";
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (i) *sql << " UNION ALL ";
    if (p.level == Level::kRaw) {
      *sql << "SELECT game_id, oper_type, received_us AS bucket_us, "
              "CASE WHEN result = 0 THEN 1 ELSE 0 END AS success, "
              "CASE WHEN result = 0 THEN 0 ELSE 1 END AS failure, "
              "received_us AS first_us, received_us AS last_us, id AS min_id, id AS max_id "
              "FROM reports WHERE received_us >= ";
      sql->Int(p.from) << " AND received_us < ";
      sql->Int(p.to);
      if (game) {
        *sql << " AND +game_id = ";
        sql->Int(*game);
      }
    } else {
      *sql << "SELECT game_id, oper_type, bucket_us, success, failure, first_us, last_us, min_id, max_id "
              "FROM agg_counts WHERE level = ";
      sql->Int(static_cast<int>(p.level)) << " AND bucket_us >= ";
      sql->Int(p.from) << " AND bucket_us < ";
      sql->Int(p.to);
      if (game) {
        *sql << " AND game_id = ";
        sql->Int(*game);
      }
    }
  }
  *sql << ") s";
}

// The same for error codes: error_code, n (non-zero codes only).
void ErrorSource(const std::vector<Piece>& pieces, const std::optional<int32_t>& game, SqlText* sql) {
  *sql << "(";
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (i) *sql << " UNION ALL ";
    if (p.level == Level::kRaw) {
      *sql << "SELECT error_code, 1 AS n FROM reports WHERE received_us >= ";
      sql->Int(p.from) << " AND received_us < ";
      sql->Int(p.to) << " AND error_code <> 0";
      if (game) {
        *sql << " AND +game_id = ";
        sql->Int(*game);
      }
    } else {
      *sql << "SELECT error_code, n FROM agg_errors WHERE level = ";
      sql->Int(static_cast<int>(p.level)) << " AND bucket_us >= ";
      sql->Int(p.from) << " AND bucket_us < ";
      sql->Int(p.to) << " AND game_id = ";
      sql->Int(game ? int64_t{*game} : kAllGames);
    }
  }
  *sql << ") s";
}

void Append(std::vector<Piece>* out, const std::vector<Piece>& more) { out->insert(out->end(), more.begin(), more.end()); }

class Summary {
 public:
  Summary(SqlSession* db, const ReportFilter& filter, SummaryData* out, std::string* error)
      : db_(db), d_(db->dialect()), filter_(filter), out_(out), error_(error), window_(WindowOf(filter)) {}

  bool Run() {
    *out_ = SummaryData();
    out_->bucket_us = SummaryBucketUs(0);
    // The metadata in one statement (a few rows).
    if (!db_->Query("SELECT key, value FROM palvex_meta", {}, [&](const SqlRow& row) {
          if (row.Text(0) == kMetaRawDeletedBefore) {
            raw_floor_ = row.Int(1);
            out_->raw_kept_since_us = raw_floor_;
          } else if (row.Text(0) == kMetaSketchedUntil) {
            sketched_until_ = row.Int(1);
          }
          return true;
        }, error_)) {
      return false;
    }
    if (window_.from >= window_.to) return true;
    pieces_ = Decompose(window_.from, window_.to, Level::kDay, raw_floor_);
    if (!Totals()) return false;
    if (out_->total == 0) return true;
    return Games() && Outcome() && OverTime() && TopErrors() && DistinctMachines();
  }

 private:
  bool Totals() {
    SqlText sql(d_);
    sql << "SELECT SUM(success), SUM(failure), MIN(first_us), MAX(last_us) FROM ";
    CountSource(pieces_, filter_.game_id, &sql);
    return sql.Run(db_, [&](const SqlRow& row) {
      out_->total = row.Int(0) + row.Int(1);
      if (!row.IsNull(2)) {
        out_->first_us = row.Int(2);
        out_->last_us = row.Int(3);
      }
      return false;
    }, error_);
  }

  bool Games() {
    SqlText sql(d_);
    sql << "SELECT game_id, SUM(success + failure) AS n FROM ";
    CountSource(pieces_, filter_.game_id, &sql);
    sql << " GROUP BY game_id ORDER BY n DESC, game_id LIMIT ";
    sql.Int(kMaxSummaryGames + 1);
    std::vector<int32_t> by_count;
    if (!sql.Run(db_, [&](const SqlRow& row) {
          by_count.push_back(static_cast<int32_t>(row.Int(0)));
          return true;
        }, error_)) {
      return false;
    }
    int64_t games = static_cast<int64_t>(by_count.size());
    if (by_count.size() > static_cast<size_t>(kMaxSummaryGames)) {
      out_->games_cut = true;
      by_count.resize(kMaxSummaryGames);
      SqlText count(d_);
      count << "SELECT COUNT(*) FROM (SELECT game_id FROM ";
      CountSource(pieces_, filter_.game_id, &count);
      count << " GROUP BY game_id) g";
      if (!count.Run(db_, [&](const SqlRow& row) {
            games = row.Int(0);
            return false;
          }, error_)) {
        return false;
      }
    }
    top_games_.assign(by_count.begin(), by_count.begin() + std::min<size_t>(by_count.size(), kTopSeries));
    std::sort(top_games_.begin(), top_games_.end());
    out_->other_games = games - static_cast<int64_t>(top_games_.size());
    out_->games = by_count;
    std::sort(out_->games.begin(), out_->games.end());
    return true;
  }

  bool Outcome() {
    SqlText sql(d_);
    sql << "SELECT oper_type, SUM(success), SUM(failure) FROM ";
    CountSource(pieces_, filter_.game_id, &sql);
    sql << " GROUP BY oper_type ORDER BY SUM(success) + SUM(failure) DESC, oper_type LIMIT ";
    sql.Int(kMaxOutcomes + 1);
    if (!sql.Run(db_, [&](const SqlRow& row) {
          out_->outcome.push_back({static_cast<int32_t>(row.Int(0)), row.Int(1), row.Int(2)});
          return true;
        }, error_)) {
      return false;
    }
    if (out_->outcome.size() > static_cast<size_t>(kMaxOutcomes)) {
      out_->outcome_cut = true;
      out_->outcome.resize(kMaxOutcomes);
    }
    std::sort(out_->outcome.begin(), out_->outcome.end(),
              [](const SummaryData::Outcome& a, const SummaryData::Outcome& b) { return a.oper_type < b.oper_type; });
    return true;
  }

  // Counts per game (the top ones; the rest as one series) and display bucket, from
  // pieces no coarser than the bucket, over the span of the selected reports.
  bool OverTime() {
    const int64_t width = SummaryBucketUs(*out_->last_us - *out_->first_us);
    out_->bucket_us = width;
    const int64_t from = std::max(window_.from, *out_->first_us);
    const int64_t to = std::min(window_.to, *out_->last_us + 1);
    std::vector<Piece> pieces = Decompose(from, to, LevelOfBucket(width), raw_floor_);
    if (pieces.empty() || top_games_.empty()) return true;
    SqlText sql(d_);
    sql << "SELECT CASE WHEN game_id IN (";
    for (size_t i = 0; i < top_games_.size(); ++i) {
      if (i) sql << ",";
      sql.Int(top_games_[i]);
    }
    sql << ") THEN game_id ELSE ";
    sql.Int(kAllGames) << " END AS g, (bucket_us / ";
    sql.Int(width) << ") * ";
    sql.Int(width) << " AS t, SUM(success + failure) FROM ";
    CountSource(pieces, filter_.game_id, &sql);
    sql << " GROUP BY 1, 2 ORDER BY 1, 2";
    return sql.Run(db_, [&](const SqlRow& row) {
      if (row.Int(0) == kAllGames) {
        out_->other_over_time.push_back({row.Int(1), row.Int(2)});
      } else {
        out_->over_time.push_back({static_cast<int32_t>(row.Int(0)), row.Int(1), row.Int(2)});
      }
      return true;
    }, error_);
  }

  bool TopErrors() {
    SqlText sql(d_);
    sql << "SELECT error_code, SUM(n) AS c FROM ";
    ErrorSource(pieces_, filter_.game_id, &sql);
    sql << " GROUP BY error_code ORDER BY c DESC, error_code LIMIT ";
    sql.Int(kTopErrors);
    return sql.Run(db_, [&](const SqlRow& row) {
      out_->top_errors.push_back({static_cast<int32_t>(row.Int(0)), row.Int(1)});
      return true;
    }, error_);
  }

  // Sketches where they exist (whole days, hours and minutes before sketched_until_),
  // raw reports elsewhere. Counted exactly when no sketch was needed.
  bool DistinctMachines() {
    const int64_t w = sketched_until_, d = FloorTo(w, kDayUs), h = FloorTo(w, kHourUs);
    const int64_t from = window_.from, to = window_.to;
    std::vector<Piece> pieces;
    Append(&pieces, Decompose(from, std::min(to, d), Level::kDay, raw_floor_));
    Append(&pieces, Decompose(std::max(from, d), std::min(to, h), Level::kHour, raw_floor_));
    Append(&pieces, Decompose(std::max(from, h), std::min(to, w), Level::kMinute, raw_floor_));
    if (std::max(from, w) < to) pieces.push_back({Level::kRaw, std::max(from, w), to});
    HllSketch sketch;
    std::unordered_set<std::string> exact;
    bool estimated = false, corrupt = false;
    const int64_t scope = filter_.game_id ? int64_t{*filter_.game_id} : kAllGames;
    for (const Piece& p : pieces) {
      SqlText sql(d_);
      if (p.level == Level::kRaw) {
        sql << "SELECT machine_id FROM reports WHERE received_us >= ";
        sql.Int(p.from) << " AND received_us < ";
        sql.Int(p.to) << " AND machine_id IS NOT NULL";
        if (filter_.game_id) {
        sql << " AND +game_id = ";
        sql.Int(*filter_.game_id);
      }
        if (!sql.Run(db_, [&](const SqlRow& row) {
              std::string_view id = row.Text(0);
              sketch.Add(HashMachineId(id));
              if (exact.size() < kMaxExactMachines) exact.emplace(id);
              else estimated = true;
              return true;
            }, error_)) {
          return false;
        }
      } else {
        sql << "SELECT sketch FROM agg_machines WHERE level = ";
        sql.Int(static_cast<int>(p.level)) << " AND bucket_us >= ";
        sql.Int(p.from) << " AND bucket_us < ";
        sql.Int(p.to) << " AND game_id = ";
        sql.Int(scope);
        if (!sql.Run(db_, [&](const SqlRow& row) {
              estimated = true;
              corrupt = !sketch.MergeEncoded(row.Blob(0));
              return !corrupt;
            }, error_)) {
          return false;
        }
        if (corrupt) {
          *error_ = "a stored machine sketch is damaged";
          return false;
        }
      }
    }
    out_->distinct_estimated = estimated;
    out_->distinct_machines = estimated ? sketch.EstimateRounded() : static_cast<int64_t>(exact.size());
    return true;
  }

  SqlSession* db_;
  Dialect d_;
  const ReportFilter& filter_;
  SummaryData* out_;
  std::string* error_;
  Window window_;
  int64_t raw_floor_ = kTimeMin;
  int64_t sketched_until_ = kTimeMin;
  std::vector<Piece> pieces_;
  std::vector<int32_t> top_games_;
};

class SqlReader final : public StoreReader {
 public:
  explicit SqlReader(std::unique_ptr<SqlSession> db) : db_(std::move(db)) {}

  bool Summarize(const ReportFilter& filter, SummaryData* out, std::string* error) override {
    return palvex::Summarize(db_.get(), filter, out, error);
  }

  // Pages in id order. A time window is first turned into the range of ids its reports
  // can have (from the aggregates, and the raw reports at its ends), so that the pages
  // walk that range of the primary key (or of the game index) and nothing else.
  bool ReadPage(const ReportFilter& filter, int64_t after_id, int limit, std::vector<StoredReport>* rows,
                std::string* error) override {
    rows->clear();
    if (!bounds_ || bounds_filter_.game_id != filter.game_id || bounds_filter_.from_us != filter.from_us ||
        bounds_filter_.to_us != filter.to_us) {
      if (!Bounds(filter, error)) return false;
    }
    if (empty_) return true;
    const Dialect d = db_->dialect();
    SqlText sql(d);
    sql << "SELECT " << SelectColumnsSql() << " FROM reports WHERE id > ";
    sql.Int(std::max(after_id, min_id_ - 1));
    if (filter.from_us || filter.to_us) {
        sql << " AND id <= ";
        sql.Int(max_id_);
      }
    if (filter.game_id) {
        sql << " AND game_id = ";
        sql.Int(*filter.game_id);
      }
    if (filter.from_us) {
        sql << " AND +received_us >= ";
        sql.Int(*filter.from_us);
      }
    if (filter.to_us) {
        sql << " AND +received_us < ";
        sql.Int(*filter.to_us);
      }
    sql << " ORDER BY id LIMIT ";
    sql.Int(limit);
    return sql.Run(db_.get(), [&](const SqlRow& row) {
      rows->push_back(ReadStoredReport(row));
      return true;
    }, error);
  }

 private:
  bool Bounds(const ReportFilter& filter, std::string* error) {
    bounds_ = true;
    bounds_filter_ = filter;
    empty_ = false;
    min_id_ = 0;
    max_id_ = 0;
    if (!filter.from_us && !filter.to_us) return true;
    Window w = WindowOf(filter);
    if (w.from >= w.to) {
      empty_ = true;
      return true;
    }
    SqlText sql(db_->dialect());
    sql << "SELECT MIN(min_id), MAX(max_id) FROM ";
    CountSource(Decompose(w.from, w.to, Level::kDay), filter.game_id, &sql);
    return sql.Run(db_.get(), [&](const SqlRow& row) {
      empty_ = row.IsNull(0);
      min_id_ = row.Int(0);
      max_id_ = row.Int(1);
      return false;
    }, error);
  }

  std::unique_ptr<SqlSession> db_;
  bool bounds_ = false, empty_ = false;
  ReportFilter bounds_filter_;
  int64_t min_id_ = 0, max_id_ = 0;
};

}  // namespace

bool Summarize(SqlSession* db, const ReportFilter& filter, SummaryData* out, std::string* error) {
  if (!db->Exec(BeginReadSql(db->dialect()), error)) return false;
  bool ok = Summary(db, filter, out, error).Run();
  std::string ignored;
  db->Exec(ok ? "COMMIT" : "ROLLBACK", &ignored);
  return ok;
}

std::unique_ptr<StoreReader> MakeSqlReader(std::unique_ptr<SqlSession> session) {
  return std::make_unique<SqlReader>(std::move(session));
}

}  // namespace palvex
