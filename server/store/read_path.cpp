#include "server/store/read_path.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "server/store/aggregates.h"
#include "server/store/columns.h"
#include "server/store/hll.h"
#include "server/store/maintenance.h"
#include "server/store/transaction.h"

namespace palvex {
namespace {

// Machine ids counted exactly (in a set) when a window is read from raw reports only;
// beyond this many the sketch alone counts them (standard error about 0.41 %). A set of a
// million ids costs seconds a summary, and the minutes before the first sketches of a
// burst of ingest hold that many.
constexpr size_t kMaxExactMachines = 100000;

struct Window {
  int64_t from, to;
};
Window WindowOf(const ReportFilter& f) { return {f.from_us.value_or(kTimeMin), f.to_us.value_or(kTimeMax)}; }

Level LevelOfBucket(int64_t bucket_us) {
  return bucket_us == kMinuteUs ? Level::kMinute : bucket_us == kHourUs ? Level::kHour : Level::kDay;
}

// The pieces, each of the aggregates followed by the pending rows (aggregates.h) of the
// time it covers: a piece's buckets start in [from, to), and so cover [from, to rounded up
// to its level's width) (an hour at an end of a window is the piece [start, start + 1)).
std::vector<Piece> WithPending(const std::vector<Piece>& pieces) {
  std::vector<Piece> out;
  for (const Piece& p : pieces) {
    out.push_back(p);
    if (p.level == Level::kRaw) continue;
    Piece pending = p;
    pending.level = Level::kPending;
    pending.to = CeilTo(p.to, LevelWidthUs(p.level));
    out.push_back(pending);
  }
  return out;
}

// "(... UNION ALL ...) s": the rows that count the pieces, as
//   game_id, oper_type, bucket_us, success, failure, first_us, last_us, min_id, max_id
// from agg_counts, and one row per report (bucket_us = its receive time) for raw pieces.
// Rows of a piece outside the window count negatively; those of a piece that is not wholly
// inside it give no times or ids (first_us kTimeMax, last_us kTimeMin, no ids).
// In the raw parts, "+game_id" keeps SQLite on the receive-time index (a piece is less
// than a minute of reports), not on the game index (every report of the game).
void CountSource(const std::vector<Piece>& window_pieces, const std::optional<int32_t>& game, SqlText* sql) {
  const std::vector<Piece> pieces = WithPending(window_pieces);
  *sql << "(";
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (i) *sql << " UNION ALL ";
    const bool outside = p.role == Piece::Role::kOutside;
    const char* sign = outside ? "-" : "";
    if (p.level == Level::kRaw) {
      *sql << "SELECT game_id, oper_type, received_us AS bucket_us, "
              "CASE WHEN result = 0 THEN " << sign << "1 ELSE 0 END AS success, "
              "CASE WHEN result = 0 THEN 0 ELSE " << sign << "1 END AS failure, ";
    } else {
      *sql << "SELECT game_id, oper_type, bucket_us, " << sign << "success AS success, " << sign << "failure AS failure, ";
    }
    if (p.role == Piece::Role::kInside) {
      *sql << (p.level == Level::kRaw ? "received_us AS first_us, received_us AS last_us, id AS min_id, id AS max_id "
                                      : "first_us, last_us, min_id, max_id ");
    } else {
      sql->Int(kTimeMax) << " AS first_us, ";
      sql->Int(kTimeMin) << " AS last_us, ";
      sql->Int(INT64_MAX) << " AS min_id, 0 AS max_id ";
    }
    if (p.level == Level::kRaw) {
      *sql << "FROM reports WHERE received_us >= ";
      sql->Int(p.from) << " AND received_us < ";
      sql->Int(p.to);
      if (game) {
        *sql << " AND +game_id = ";
        sql->Int(*game);
      }
    } else {
      *sql << "FROM agg_counts WHERE level = ";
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

// The same for error codes: error_code, n (non-zero codes only; negative outside).
void ErrorSource(const std::vector<Piece>& window_pieces, const std::optional<int32_t>& game, SqlText* sql) {
  const std::vector<Piece> pieces = WithPending(window_pieces);
  *sql << "(";
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (i) *sql << " UNION ALL ";
    const char* sign = p.role == Piece::Role::kOutside ? "-" : "";
    if (p.level == Level::kRaw) {
      *sql << "SELECT error_code, " << sign << "1 AS n FROM reports WHERE received_us >= ";
      sql->Int(p.from) << " AND received_us < ";
      sql->Int(p.to) << " AND error_code <> 0";
      if (game) {
        *sql << " AND +game_id = ";
        sql->Int(*game);
      }
    } else {
      *sql << "SELECT error_code, " << sign << "n AS n FROM agg_errors WHERE level = ";
      sql->Int(static_cast<int>(p.level)) << " AND bucket_us >= ";
      sql->Int(p.from) << " AND bucket_us < ";
      sql->Int(p.to) << " AND game_id = ";
      sql->Int(game ? int64_t{*game} : kAllGames);
    }
  }
  *sql << ") s";
}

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
    // One game's edge minutes are a few rows each: trimming pays for all games' only.
    pieces_ = filter_.game_id ? Decompose(window_.from, window_.to, Level::kDay, raw_floor_)
                              : DecomposeTrimmed(window_.from, window_.to, raw_floor_, &trimmed_);
    if (!Counts()) return false;
    if (out_->total == 0) return true;
    return OverTime() && TopErrors() && DistinctMachines();
  }

 private:
  // One (game, operation type, time bucket) group of the window's counts.
  struct Group {
    int64_t game, oper_type, bucket_us, success, failure;
  };
  struct GroupKey {
    int64_t game, oper_type, bucket_us;
    bool operator==(const GroupKey& o) const {
      return game == o.game && oper_type == o.oper_type && bucket_us == o.bucket_us;
    }
  };
  struct GroupKeyHash {
    size_t operator()(const GroupKey& k) const {
      // Mixes the three the way boost::hash_combine does; collisions only cost time.
      size_t h = std::hash<int64_t>()(k.game);
      for (int64_t v : {k.oper_type, k.bucket_us}) h ^= std::hash<int64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    }
  };

  // Totals, games, outcomes and (usually) the series over time, from one read of the
  // window's count rows: every one of them is a sum over the same rows, and reading those
  // rows is what a summary's time grows with (a day's minute buckets at its edges hold up
  // to games x types rows each). The rows are summed here, by game, operation type and a
  // time bucket, rather than grouped by the database: there are hardly fewer groups than
  // rows, and PostgreSQL's grouping of them cost ten times the read. The bucket is the
  // width of the coarsest piece, so that no piece is split; when the display bucket turns
  // out coarser the groups are summed further in OverTime, and when it turns out finer (a
  // wide window with few reports) OverTime reads again. Beyond kMaxSummaryGroups groups
  // the read stops and the database sums them instead (CountsInDatabase).
  bool Counts() {
    Level coarsest = Level::kMinute;
    for (const Piece& p : pieces_) coarsest = std::max(coarsest, p.level);
    group_width_ = LevelWidthUs(coarsest);
    // A hash table: this runs once per row read, and the rows are what grows.
    std::unordered_map<GroupKey, std::pair<int64_t, int64_t>, GroupKeyHash> sums;  // success, failure
    sums.reserve(256);
    int64_t first = INT64_MAX, last = INT64_MIN;
    bool too_many = false;
    if (!ReadPieces([&](const std::vector<Piece>& pieces, SqlText* sql) {
          *sql << "SELECT game_id, oper_type, bucket_us, success, failure, first_us, last_us FROM ";
          CountSource(pieces, filter_.game_id, sql);
        }, [&](const SqlRow& row) {
          auto& sum = sums[GroupKey{row.Int(0), row.Int(1), FloorTo(row.Int(2), group_width_)}];
          sum.first += row.Int(3);
          sum.second += row.Int(4);
          first = std::min(first, row.Int(5));
          last = std::max(last, row.Int(6));
          too_many = sums.size() > kMaxSummaryGroups;
          return !too_many;
        })) {
      return false;
    }
    if (too_many) {
      sums = {};
      return CountsInDatabase();
    }
    groups_.reserve(sums.size());
    for (const auto& [key, sum] : sums) {
      // A group of a trimmed hour can net to nothing: none of its reports is in the window.
      if (sum.first != 0 || sum.second != 0) groups_.push_back({key.game, key.oper_type, key.bucket_us, sum.first, sum.second});
    }
    std::map<int64_t, int64_t> per_game;
    std::map<int64_t, std::pair<int64_t, int64_t>> per_type;  // success, failure
    for (const Group& g : groups_) {
      out_->total += g.success + g.failure;
      per_game[g.game] += g.success + g.failure;
      per_type[g.oper_type].first += g.success;
      per_type[g.oper_type].second += g.failure;
    }
    if (out_->total == 0) return true;
    if (!SetFirstAndLast(first, last)) return false;
    std::vector<std::pair<int64_t, int64_t>> games(per_game.begin(), per_game.end());
    std::sort(games.begin(), games.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<SummaryData::Outcome> types;
    for (const auto& [type, counts] : per_type) types.push_back({static_cast<int32_t>(type), counts.first, counts.second});
    std::sort(types.begin(), types.end(), [](const SummaryData::Outcome& a, const SummaryData::Outcome& b) {
      const int64_t na = a.success + a.failure, nb = b.success + b.failure;
      return na != nb ? na > nb : a.oper_type < b.oper_type;
    });
    ListGamesAndTypes(games, static_cast<int64_t>(games.size()), std::move(types));
    return true;
  }

  // Counts for a window of more groups than a summary keeps in memory: the database sums
  // them (its own memory bounds that, spilling to disk if it must) and sends only the
  // totals, the most counted games and the most counted operation types. The series over
  // time are then read by OverTime, grouped by the database too.
  bool CountsInDatabase() {
    groups_in_database_ = true;
    SqlText totals(d_);
    totals << "SELECT SUM(success), SUM(failure), MIN(first_us), MAX(last_us) FROM ";
    CountSource(pieces_, filter_.game_id, &totals);
    int64_t first = 0, last = 0;
    if (!totals.Run(db_, [&](const SqlRow& row) {
          out_->total = row.Int(0) + row.Int(1);
          first = row.Int(2);
          last = row.Int(3);
          return false;
        }, error_)) {
      return false;
    }
    if (out_->total == 0) return true;
    if (!SetFirstAndLast(first, last)) return false;
    // The most counted games, one more than are listed (so that a cut shows), and how many
    // games there are.
    SqlText games_sql(d_);
    games_sql << "SELECT game_id, c, COUNT(*) OVER () FROM (SELECT game_id, SUM(success + failure) AS c FROM ";
    CountSource(pieces_, filter_.game_id, &games_sql);
    games_sql << " GROUP BY game_id HAVING SUM(success + failure) > 0) g ORDER BY c DESC, game_id LIMIT ";
    games_sql.Int(kMaxSummaryGames + 1);
    std::vector<std::pair<int64_t, int64_t>> games;
    int64_t game_count = 0;
    if (!games_sql.Run(db_, [&](const SqlRow& row) {
          games.push_back({row.Int(0), row.Int(1)});
          game_count = row.Int(2);
          return true;
        }, error_)) {
      return false;
    }
    SqlText types_sql(d_);
    types_sql << "SELECT oper_type, SUM(success), SUM(failure) FROM ";
    CountSource(pieces_, filter_.game_id, &types_sql);
    types_sql << " GROUP BY oper_type HAVING SUM(success + failure) > 0 ORDER BY SUM(success + failure) DESC, oper_type LIMIT ";
    types_sql.Int(kMaxOutcomes + 1);
    std::vector<SummaryData::Outcome> types;
    if (!types_sql.Run(db_, [&](const SqlRow& row) {
          types.push_back({static_cast<int32_t>(row.Int(0)), row.Int(1), row.Int(2)});
          return true;
        }, error_)) {
      return false;
    }
    ListGamesAndTypes(games, game_count, std::move(types));
    return true;
  }

  // The summary's first and last report times: those of its pieces, and those in the parts
  // of the window that trimmed hours cover (the pieces give none there), two lookups of the
  // receive-time index each.
  bool SetFirstAndLast(int64_t first, int64_t last) {
    for (const auto& [from, to] : trimmed_) {
      SqlText sql(d_);
      sql << "SELECT (SELECT MIN(received_us) FROM reports WHERE received_us >= ";
      sql.Int(from) << " AND received_us < ";
      sql.Int(to) << "), (SELECT MAX(received_us) FROM reports WHERE received_us >= ";
      sql.Int(from) << " AND received_us < ";
      sql.Int(to) << ")";
      if (!sql.Run(db_, [&](const SqlRow& row) {
            if (!row.IsNull(0)) first = std::min(first, row.Int(0));
            if (!row.IsNull(1)) last = std::max(last, row.Int(1));
            return false;
          }, error_)) {
        return false;
      }
    }
    out_->first_us = first;
    out_->last_us = last;
    return true;
  }

  // The summary's lists from the games and the operation types, each most counted first
  // (ties by id) and at least one longer than its list when there are more.
  void ListGamesAndTypes(const std::vector<std::pair<int64_t, int64_t>>& games, int64_t game_count,
                         std::vector<SummaryData::Outcome> types) {
    if (games.size() > static_cast<size_t>(kMaxSummaryGames)) out_->games_cut = true;
    for (size_t i = 0; i < games.size() && i < static_cast<size_t>(kMaxSummaryGames); ++i) {
      out_->games.push_back(static_cast<int32_t>(games[i].first));
      if (i < static_cast<size_t>(kTopSeries)) top_games_.push_back(static_cast<int32_t>(games[i].first));
    }
    std::sort(top_games_.begin(), top_games_.end());
    out_->other_games = game_count - static_cast<int64_t>(top_games_.size());
    std::sort(out_->games.begin(), out_->games.end());
    // Operation types cut to the most counted, then in type order.
    if (types.size() > static_cast<size_t>(kMaxOutcomes)) {
      out_->outcome_cut = true;
      types.resize(kMaxOutcomes);
    }
    std::sort(types.begin(), types.end(),
              [](const SummaryData::Outcome& a, const SummaryData::Outcome& b) { return a.oper_type < b.oper_type; });
    out_->outcome = std::move(types);
  }

  // Counts per game (the top ones; the rest as one series) and display bucket: summed
  // from Counts' groups when their bucket nests in the display bucket, else read from
  // pieces no coarser than the display bucket, over the span of the selected reports.
  bool OverTime() {
    const int64_t width = SummaryBucketUs(*out_->last_us - *out_->first_us);
    out_->bucket_us = width;
    if (top_games_.empty()) return true;
    if (width >= group_width_ && !groups_in_database_) {
      // Widths are a minute, an hour or a day: each divides the next.
      std::map<std::pair<int64_t, int64_t>, int64_t> series;  // (game or kAllGames, bucket) -> n
      for (const Group& g : groups_) {
        const bool top = std::binary_search(top_games_.begin(), top_games_.end(), static_cast<int32_t>(g.game));
        series[{top ? g.game : kAllGames, FloorTo(g.bucket_us, width)}] += g.success + g.failure;
      }
      for (const auto& [key, n] : series) {
        if (key.first == kAllGames) {
          out_->other_over_time.push_back({key.second, n});
        } else {
          out_->over_time.push_back({static_cast<int32_t>(key.first), key.second, n});
        }
      }
      return true;
    }
    // Whole display buckets from the one of the first report to the one of the last, cut
    // only by the window's own ends: there are no selected reports between those and the
    // first or last, and raw pieces at the first and last report times would read their
    // whole minutes of raw reports (a burst of ingest puts millions in a minute).
    const int64_t from = std::max(window_.from, FloorTo(*out_->first_us, width));
    const int64_t to = std::min(window_.to, CeilTo(*out_->last_us + 1, width));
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

  // The most frequent error codes, summed here as Counts sums its rows: a window's error
  // rows (a day's codes for each day, a minute's at its edges) are many more than its
  // codes, and SQLite would sort every row to group them. Beyond kMaxSummaryGroups codes
  // (a client can send any) the database groups them instead.
  bool TopErrors() {
    std::unordered_map<int64_t, int64_t> sums;
    bool too_many = false;
    if (!ReadPieces([&](const std::vector<Piece>& pieces, SqlText* sql) {
          *sql << "SELECT error_code, n FROM ";
          ErrorSource(pieces, filter_.game_id, sql);
        }, [&](const SqlRow& row) {
          sums[row.Int(0)] += row.Int(1);
          too_many = sums.size() > kMaxSummaryGroups;
          return !too_many;
        })) {
      return false;
    }
    if (!too_many) {
      std::vector<std::pair<int64_t, int64_t>> codes;
      for (const auto& code : sums) {
        if (code.second > 0) codes.push_back(code);  // none left once a trimmed hour's outside is taken away
      }
      const size_t n = std::min(codes.size(), static_cast<size_t>(kTopErrors));
      std::partial_sort(codes.begin(), codes.begin() + n, codes.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      for (size_t i = 0; i < n; ++i) out_->top_errors.push_back({static_cast<int32_t>(codes[i].first), codes[i].second});
      return true;
    }
    SqlText sql(d_);
    sql << "SELECT error_code, SUM(n) AS c FROM ";
    ErrorSource(pieces_, filter_.game_id, &sql);
    sql << " GROUP BY error_code HAVING SUM(n) > 0 ORDER BY c DESC, error_code LIMIT ";
    sql.Int(kTopErrors);
    return sql.Run(db_, [&](const SqlRow& row) {
      out_->top_errors.push_back({static_cast<int32_t>(row.Int(0)), row.Int(1)});
      return true;
    }, error_);
  }

  // The rows of the window's pieces, made into a statement by `make`, to `row` until it
  // says stop: first those of the aggregate pieces (as many as the window's buckets and
  // groups), then the raw pieces' row per report (a window's cut minutes; a burst of
  // ingest puts millions in one), read a piece at a time (QueryRows). Two statements, so
  // that only the second pays for that: PostgreSQL plans no parallel scan for a cursor.
  bool ReadPieces(const std::function<void(const std::vector<Piece>&, SqlText*)>& make, const RowFn& row) {
    bool go_on = true;
    const RowFn watched = [&](const SqlRow& r) { return go_on = row(r); };
    for (bool raw : {false, true}) {
      std::vector<Piece> part;
      for (const Piece& p : pieces_) {
        if ((p.level == Level::kRaw) == raw) part.push_back(p);
      }
      if (part.empty() || !go_on) continue;
      SqlText sql(d_);
      make(part, &sql);
      if (!(raw ? sql.RunRows(db_, watched, error_) : sql.Run(db_, watched, error_))) return false;
    }
    return true;
  }

  // Sketches where they exist (every bucket that ends by sketched_until_), raw reports
  // elsewhere. Counted exactly when no sketch was needed.
  bool DistinctMachines() {
    const int64_t w = sketched_until_, from = window_.from, to = window_.to;
    std::vector<Piece> pieces = DecomposeSketches(from, std::min(to, w), raw_floor_);
    // Registers from the start: a long window merges a few dense sketches.
    HllSketch sketch = HllSketch::Dense();
    const int64_t scope = filter_.game_id ? int64_t{*filter_.game_id} : kAllGames;
    // The sketches in one statement: a long window has a dozen pieces of different levels,
    // and a statement each would cost a round trip (PostgreSQL) or a descent of the key
    // from a cold cache (SQLite, whose readers start empty) for every one of them.
    SqlText sketches(d_);
    bool any_sketch = false;
    for (const Piece& p : pieces) {
      if (p.level == Level::kRaw) continue;
      if (any_sketch) sketches << " UNION ALL ";
      any_sketch = true;
      AppendSketchQuery(&sketches, p.level, scope, p.from, p.to);
    }
    int64_t stored = 0;
    if (any_sketch && !MergeStoredSketches(db_, sketches, &sketch, &stored, error_)) return false;
    if (std::max(from, w) < to) pieces.push_back({Level::kRaw, std::max(from, w), to});
    // The ids themselves are kept only when no stored sketch was merged, i.e. when they
    // are the answer: otherwise the sketch estimates anyway, and a set of every id of the
    // minutes not yet sketched (millions after a burst of ingest) would cost most of the
    // summary.
    std::unordered_set<std::string> exact;
    bool estimated = stored > 0;
    for (const Piece& p : pieces) {
      if (p.level != Level::kRaw) continue;
      SqlText sql(d_);
      sql << "SELECT machine_id FROM reports WHERE received_us >= ";
      sql.Int(p.from) << " AND received_us < ";
      sql.Int(p.to) << " AND machine_id IS NOT NULL";
      if (filter_.game_id) {
        sql << " AND +game_id = ";
        sql.Int(*filter_.game_id);
      }
      if (!sql.RunRows(db_, [&](const SqlRow& row) {
            std::string_view id = row.Text(0);
            sketch.Add(HashMachineId(id));
            if (estimated) return true;
            if (exact.size() < kMaxExactMachines) {
              exact.emplace(id);
            } else {
              estimated = true;
              exact = {};
            }
            return true;
          }, error_)) {
        return false;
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
  // Parts of the window read as a whole hour less its outside (DecomposeTrimmed).
  std::vector<std::pair<int64_t, int64_t>> trimmed_;
  std::vector<int32_t> top_games_;
  // Counts' groups and the width of their time buckets.
  std::vector<Group> groups_;
  int64_t group_width_ = kMinuteUs;
  // Too many groups for groups_: the database sums them (CountsInDatabase).
  bool groups_in_database_ = false;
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
  ReadSnapshot snapshot(db);
  if (!snapshot.Begin(error)) return false;
  bool ok = Summary(db, filter, out, error).Run();
  // What was read is whole whether or not the snapshot's end succeeds.
  std::string ignored;
  if (ok) snapshot.Commit(&ignored);
  return ok;
}

std::unique_ptr<StoreReader> MakeSqlReader(std::unique_ptr<SqlSession> session) {
  return std::make_unique<SqlReader>(std::move(session));
}

}  // namespace palvex
