// The stores behind the admin API, against an oracle: every summary and export answer from
// the aggregates must equal what a scan of the raw reports gives, for random windows and
// filters; the upgrade of a first-release store, the refusal of a newer one, --keep-days
// and the bounds of a summary against hostile data.
//
// The SQLite cases use a temporary file. The PostgreSQL cases need PALVEX_TEST_STORE (a
// cluster's maintenance database URI, as tools/with-pg.sh sets it) and fail without it:
// they are run as their own test, never skipped in silence.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/store/copy.h"
#include "server/store/maintenance.h"
#include "server/store/schema.h"
#include "server/store/sql_store.h"
#include "server/store/store.h"

namespace palvex {
namespace {

constexpr int64_t kBase = 1796000000LL * 1000000;  // 2026-11-29T...Z

// One store of either kind, created empty for a test and removed after it.
class TestStore {
 public:
  explicit TestStore(StoreKind kind) : kind_(kind) {
    if (kind == StoreKind::kSqlite) {
      char dir[] = "/tmp/palvex-store-test-XXXXXX";
      dir_ = mkdtemp(dir);
      target_ = dir_ + "/reports.db";
      return;
    }
    const char* env = std::getenv("PALVEX_TEST_STORE");
    maintenance_ = env ? env : "";
    if (maintenance_.rfind("postgresql://", 0) != 0) return;
    name_ = "palvex_store_test_" + std::to_string(getpid()) + "_" + std::to_string(counter_++);
    Pg(maintenance_, "CREATE DATABASE " + name_);
    // postgresql://user@host:port/DB?passfile=...: the database swapped, the rest kept.
    size_t query = maintenance_.find('?');
    size_t slash = maintenance_.rfind('/', query == std::string::npos ? std::string::npos : query);
    target_ = maintenance_.substr(0, slash + 1) + name_ +
              (query == std::string::npos ? "" : maintenance_.substr(query));
  }
  ~TestStore() {
    if (kind_ == StoreKind::kSqlite) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    } else if (!name_.empty()) {
      Pg(maintenance_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }
  bool ready() const { return !target_.empty(); }
  const std::string& target() const { return target_; }
  std::unique_ptr<Store> Make(StoreSettings settings = {}) const {
    return kind_ == StoreKind::kSqlite ? MakeSqliteStore(target_, settings) : MakePostgresStore(target_, settings);
  }
  // Runs statements on the store behind the server's back (fixtures of an old release).
  void Exec(const std::string& sql) const {
    if (kind_ == StoreKind::kPostgres) return Pg(target_, sql);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(target_.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << sql;
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  // One integer read behind the server's back (-1 for no row).
  int64_t Scalar(const std::string& sql) const {
    std::optional<std::string> value = Cell(sql);
    return value ? std::atoll(value->c_str()) : -1;
  }
  // One text value read behind the server's back ("" for no row or NULL).
  std::string Text(const std::string& sql) const { return Cell(sql).value_or(""); }

 private:
  // The first column of the first row, as text (NULL as ""); nothing for no row.
  std::optional<std::string> Cell(const std::string& sql) const {
    std::optional<std::string> value;
    if (kind_ == StoreKind::kPostgres) {
      PGconn* c = PQconnectdb(target_.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
      PQclear(r);
      PQfinish(c);
      return value;
    }
    sqlite3* db = nullptr;
    sqlite3_open(target_.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      value = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
  }

  static void Pg(const std::string& uri, const std::string& sql) {
    PGconn* c = PQconnectdb(uri.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQerrorMessage(c) << sql;
    PQclear(r);
    PQfinish(c);
  }

  StoreKind kind_;
  std::string dir_, target_, maintenance_, name_;
  static inline int counter_ = 0;
};

// Reports as the oracle keeps them: with the ids the store gave them.
struct Kept {
  int64_t id;
  Report r;
};

// The oracle: every figure of a summary from a plain scan of the reports.
SummaryData Oracle(const std::vector<Kept>& all, const ReportFilter& f) {
  std::vector<const Kept*> rows;
  for (const Kept& k : all) {
    if (f.game_id && k.r.game_id != *f.game_id) continue;
    if (f.from_us && k.r.received_us < *f.from_us) continue;
    if (f.to_us && k.r.received_us >= *f.to_us) continue;
    rows.push_back(&k);
  }
  SummaryData s;
  s.bucket_us = SummaryBucketUs(0);
  s.total = static_cast<int64_t>(rows.size());
  if (rows.empty()) return s;
  std::set<std::string> machines;
  std::map<int32_t, int64_t> per_game, errors;
  std::map<int32_t, std::pair<int64_t, int64_t>> outcome;
  int64_t first = INT64_MAX, last = INT64_MIN;
  for (const Kept* k : rows) {
    if (k->r.has_machine_id) machines.insert(k->r.machine_id);
    per_game[k->r.game_id]++;
    (k->r.result == 0 ? outcome[k->r.oper_type].first : outcome[k->r.oper_type].second)++;
    if (k->r.error_code != 0) errors[k->r.error_code]++;
    first = std::min(first, k->r.received_us);
    last = std::max(last, k->r.received_us);
  }
  s.distinct_machines = static_cast<int64_t>(machines.size());
  s.first_us = first;
  s.last_us = last;
  s.bucket_us = SummaryBucketUs(last - first);
  std::vector<std::pair<int64_t, int32_t>> by_count;  // (-count, game)
  for (auto& [g, n] : per_game) by_count.push_back({-n, g});
  std::sort(by_count.begin(), by_count.end());
  s.games_cut = by_count.size() > static_cast<size_t>(kMaxSummaryGames);
  for (size_t i = 0; i < by_count.size() && i < static_cast<size_t>(kMaxSummaryGames); ++i) {
    s.games.push_back(by_count[i].second);
  }
  std::sort(s.games.begin(), s.games.end());
  std::set<int32_t> top;
  for (size_t i = 0; i < by_count.size() && i < static_cast<size_t>(kTopSeries); ++i) top.insert(by_count[i].second);
  s.other_games = static_cast<int64_t>(per_game.size() - top.size());
  std::map<std::pair<int32_t, int64_t>, int64_t> points;
  std::map<int64_t, int64_t> other;
  for (const Kept* k : rows) {
    int64_t t = k->r.received_us / s.bucket_us * s.bucket_us;
    if (top.count(k->r.game_id)) {
      points[{k->r.game_id, t}]++;
    } else {
      other[t]++;
    }
  }
  for (auto& [key, n] : points) s.over_time.push_back({key.first, key.second, n});
  for (auto& [t, n] : other) s.other_over_time.push_back({t, n});
  std::vector<std::pair<int64_t, int32_t>> types;
  for (auto& [t, o] : outcome) types.push_back({-(o.first + o.second), t});
  std::sort(types.begin(), types.end());
  s.outcome_cut = types.size() > static_cast<size_t>(kMaxOutcomes);
  for (size_t i = 0; i < types.size() && i < static_cast<size_t>(kMaxOutcomes); ++i) {
    auto& o = outcome[types[i].second];
    s.outcome.push_back({types[i].second, o.first, o.second});
  }
  std::sort(s.outcome.begin(), s.outcome.end(), [](auto& a, auto& b) { return a.oper_type < b.oper_type; });
  std::vector<std::pair<int64_t, int32_t>> errs;
  for (auto& [e, n] : errors) errs.push_back({-n, e});
  std::sort(errs.begin(), errs.end());
  for (size_t i = 0; i < errs.size() && i < static_cast<size_t>(kTopErrors); ++i) {
    s.top_errors.push_back({errs[i].second, -errs[i].first});
  }
  return s;
}

std::string Describe(const ReportFilter& f) {
  std::string d;
  if (f.game_id) d += " game " + std::to_string(*f.game_id);
  if (f.from_us) d += " from " + std::to_string(*f.from_us);
  if (f.to_us) d += " to " + std::to_string(*f.to_us);
  return d.empty() ? " (no filter)" : d;
}

// Everything but the distinct machines, which an estimate may miss by a little.
void ExpectSameSummary(const SummaryData& want, const SummaryData& got, const std::string& where) {
  EXPECT_EQ(got.total, want.total) << where;
  EXPECT_EQ(got.first_us, want.first_us) << where;
  EXPECT_EQ(got.last_us, want.last_us) << where;
  EXPECT_EQ(got.games, want.games) << where;
  EXPECT_EQ(got.games_cut, want.games_cut) << where;
  EXPECT_EQ(got.bucket_us, want.bucket_us) << where;
  EXPECT_EQ(got.other_games, want.other_games) << where;
  ASSERT_EQ(got.over_time.size(), want.over_time.size()) << where;
  for (size_t i = 0; i < want.over_time.size(); ++i) {
    EXPECT_EQ(got.over_time[i].game_id, want.over_time[i].game_id) << where;
    EXPECT_EQ(got.over_time[i].bucket_start_us, want.over_time[i].bucket_start_us) << where;
    EXPECT_EQ(got.over_time[i].count, want.over_time[i].count) << where;
  }
  ASSERT_EQ(got.other_over_time.size(), want.other_over_time.size()) << where;
  for (size_t i = 0; i < want.other_over_time.size(); ++i) {
    EXPECT_EQ(got.other_over_time[i].bucket_start_us, want.other_over_time[i].bucket_start_us) << where;
    EXPECT_EQ(got.other_over_time[i].count, want.other_over_time[i].count) << where;
  }
  EXPECT_EQ(got.outcome_cut, want.outcome_cut) << where;
  ASSERT_EQ(got.outcome.size(), want.outcome.size()) << where;
  for (size_t i = 0; i < want.outcome.size(); ++i) {
    EXPECT_EQ(got.outcome[i].oper_type, want.outcome[i].oper_type) << where;
    EXPECT_EQ(got.outcome[i].success, want.outcome[i].success) << where;
    EXPECT_EQ(got.outcome[i].failure, want.outcome[i].failure) << where;
  }
  ASSERT_EQ(got.top_errors.size(), want.top_errors.size()) << where;
  for (size_t i = 0; i < want.top_errors.size(); ++i) {
    EXPECT_EQ(got.top_errors[i].error_code, want.top_errors[i].error_code) << where;
    EXPECT_EQ(got.top_errors[i].count, want.top_errors[i].count) << where;
  }
}

void ExpectMachines(const SummaryData& want, const SummaryData& got, const std::string& where) {
  if (!got.distinct_estimated) {
    EXPECT_EQ(got.distinct_machines, want.distinct_machines) << where;
    return;
  }
  // The merge of the right sketches; their accuracy is hll_test's business. A sketch left
  // out or counted twice moves the figure far more than this (two machines of 150 here
  // share a register, which no estimate can tell apart).
  int64_t slack = std::max<int64_t>(3, want.distinct_machines / 50);
  EXPECT_NEAR(got.distinct_machines, want.distinct_machines, slack) << where;
}

class StoreTest : public ::testing::TestWithParam<StoreKind> {
 public:
  void SetUp() override {
    store_ = std::make_unique<TestStore>(GetParam());
    ASSERT_TRUE(store_->ready()) << "PALVEX_TEST_STORE must name a PostgreSQL cluster (tools/with-pg.sh)";
  }

  std::unique_ptr<Store> OpenStore(StoreSettings settings = {}) {
    std::unique_ptr<Store> s = store_->Make(settings);
    std::string error;
    EXPECT_TRUE(s->Open(&error)) << error;
    return s;
  }

  // Commits `reports` in batches of random sizes; records them with their ids (ids are
  // given in order within a commit, so they are read back from the export).
  void CommitAll(Store* s, const std::vector<Report>& reports, std::mt19937* rng) {
    size_t i = 0;
    while (i < reports.size()) {
      size_t n = std::min<size_t>(reports.size() - i, 1 + (*rng)() % 70);
      std::vector<Report> batch(reports.begin() + i, reports.begin() + i + n);
      std::string error;
      ASSERT_TRUE(s->Commit(batch, &error)) << error;
      i += n;
    }
  }

  std::vector<StoredReport> Export(Store* s, const ReportFilter& f, int page = 7) {
    std::string error;
    std::unique_ptr<StoreReader> reader = s->OpenReader(&error);
    EXPECT_TRUE(reader) << error;
    std::vector<StoredReport> all, rows;
    int64_t after = 0;
    for (int guard = 0; guard < 100000 && reader; ++guard) {
      EXPECT_TRUE(reader->ReadPage(f, after, page, &rows, &error)) << error;
      all.insert(all.end(), rows.begin(), rows.end());
      if (rows.size() < static_cast<size_t>(page)) break;
      after = rows.back().id;
    }
    return all;
  }

  std::vector<Kept> Stored(Store* s) {
    std::vector<Kept> kept;
    for (const StoredReport& r : Export(s, ReportFilter(), kReadPageRows)) kept.push_back({r.id, r.report});
    return kept;
  }

  SummaryData Summarize(Store* s, const ReportFilter& f) {
    std::string error;
    std::unique_ptr<StoreReader> reader = s->OpenReader(&error);
    SummaryData got;
    EXPECT_TRUE(reader && reader->Summarize(f, &got, &error)) << error;
    return got;
  }

  // Sketches for every finished minute up to now_us.
  void MaintainAll(Store* s, int64_t now_us) {
    bool more = true;
    for (int guard = 0; more && guard < 100000; ++guard) {
      std::string error;
      ASSERT_TRUE(s->Maintain(now_us, &more, &error)) << error;
    }
    EXPECT_FALSE(more);
  }

  std::unique_ptr<TestStore> store_;
};

// Random reports: a few games, types, error codes and machines over `days` days, received
// mostly in order, with some out of order (as commits from several threads can be).
std::vector<Report> RandomReports(std::mt19937* rng, int n, int days, int games = 5) {
  std::vector<Report> out;
  int64_t t = kBase;
  const int64_t step = days * kDayUs / n;
  for (int i = 0; i < n; ++i) {
    t += (*rng)() % (2 * step);
    Report r;
    r.received_us = t - ((*rng)() % 10 == 0 ? static_cast<int64_t>((*rng)() % 5000000) : 0);
    r.has_machine_id = (*rng)() % 20 != 0;
    if (r.has_machine_id) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", static_cast<unsigned>((*rng)() % 150));
      r.machine_id = id;
    }
    r.game_id = static_cast<int32_t>((*rng)() % games) - 1;  // -1 too
    r.oper_type = static_cast<int32_t>((*rng)() % 3);
    r.oper_id = i;
    r.result = (*rng)() % 4 == 0 ? -5 : 0;
    r.error_code = r.result == 0 ? ((*rng)() % 10 == 0 ? 77 : 0) : 1 + static_cast<int32_t>((*rng)() % 12);
    r.source_id = 1;
    out.push_back(r);
  }
  return out;
}

ReportFilter RandomFilter(std::mt19937* rng, int64_t lo, int64_t hi, int games) {
  ReportFilter f;
  if ((*rng)() % 3 == 0) f.game_id = static_cast<int32_t>((*rng)() % games) - 1;
  auto when = [&] {
    // Sometimes on a bucket boundary, mostly not.
    int64_t t = lo + static_cast<int64_t>((*rng)() % static_cast<uint64_t>(hi - lo));
    switch ((*rng)() % 5) {
      case 0: return t / kDayUs * kDayUs;
      case 1: return t / kHourUs * kHourUs;
      case 2: return t / kMinuteUs * kMinuteUs;
      default: return t;
    }
  };
  if ((*rng)() % 4 != 0) f.from_us = when();
  if ((*rng)() % 4 != 0) f.to_us = when();
  if ((*rng)() % 5 == 0 && f.from_us) f.to_us = *f.from_us + static_cast<int64_t>((*rng)() % (3 * kHourUs));
  return f;
}

// `make` gives the filters (default: RandomFilter over the reports' days and one more on
// each side).
void CheckWindows(StoreTest* t, Store* s, const std::vector<Kept>& kept, std::mt19937* rng, int rounds,
                  const char* phase, int games, const std::function<ReportFilter()>& make = {}) {
  int64_t lo = kBase - kDayUs, hi = kept.back().r.received_us + kDayUs;
  for (int i = 0; i < rounds; ++i) {
    ReportFilter f = make ? make() : RandomFilter(rng, lo, hi, games);
    std::string where = std::string(phase) + Describe(f);
    SummaryData want = Oracle(kept, f);
    SummaryData got = t->Summarize(s, f);
    ExpectSameSummary(want, got, where);
    ExpectMachines(want, got, where);
    if (i % 4 == 0) {
      std::vector<int64_t> want_ids, got_ids;
      for (const Kept& k : kept) {
        if ((!f.game_id || k.r.game_id == *f.game_id) && (!f.from_us || k.r.received_us >= *f.from_us) &&
            (!f.to_us || k.r.received_us < *f.to_us)) {
          want_ids.push_back(k.id);
        }
      }
      for (const StoredReport& r : t->Export(s, f)) got_ids.push_back(r.id);
      EXPECT_EQ(got_ids, want_ids) << where;
    }
    if (::testing::Test::HasFailure()) return;  // one broken window is enough to read
  }
}

TEST_P(StoreTest, SummariesAndExportsEqualAScanOfTheReports) {
  std::mt19937 rng(20261215);
  std::unique_ptr<Store> s = OpenStore();
  std::vector<Report> reports = RandomReports(&rng, 3000, 9);
  // The last 400 are committed once the sketches cover half of the time, shuffled: about
  // half of them late (received in a minute already sketched), mixed in batches with
  // reports that are not.
  std::vector<Report> later(reports.end() - 400, reports.end());
  reports.resize(reports.size() - 400);
  std::shuffle(later.begin(), later.end(), rng);
  CommitAll(s.get(), reports, &rng);
  std::vector<Kept> kept = Stored(s.get());
  ASSERT_EQ(kept.size(), 2600u);
  // No sketches yet: machines counted from the raw reports, exactly.
  CheckWindows(this, s.get(), kept, &rng, 60, "before sketches:", 5);
  // Sketches up to the middle of the reports, then all of them.
  const int64_t middle = kBase + 4 * kDayUs + 17 * kMinuteUs + 5000000;
  MaintainAll(s.get(), middle);
  for (Report& r : later) {
    r.received_us = kBase + static_cast<int64_t>(rng() % static_cast<uint64_t>(9 * kDayUs));
    if (!r.has_machine_id) continue;
    char id[33];  // machines not seen before, so that a sketch that misses them shows it
    std::snprintf(id, sizeof id, "%032x", 1000 + static_cast<unsigned>(rng() % 150));
    r.machine_id = id;
  }
  CommitAll(s.get(), later, &rng);
  kept = Stored(s.get());
  ASSERT_EQ(kept.size(), 3000u);
  CheckWindows(this, s.get(), kept, &rng, 60, "half sketched:", 5);
  MaintainAll(s.get(), kept.back().r.received_us + kDayUs);
  CheckWindows(this, s.get(), kept, &rng, 120, "sketched:", 5);
  // Windows of all games whose ends fall unaligned among the reports: an end hour is read
  // as the whole hour less its part outside the window when that is fewer rows.
  const int64_t first = kept.front().r.received_us, span = kept.back().r.received_us - first;
  CheckWindows(this, s.get(), kept, &rng, 80, "unaligned ends:", 5, [&] {
    ReportFilter f;
    f.from_us = first + static_cast<int64_t>(rng() % static_cast<uint64_t>(span));
    f.to_us = *f.from_us + kHourUs + static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * kDayUs));
    return f;
  });
}

// Each end of this window is read as its whole hour less the part outside the window: a
// game and an error code found only outside must not show, nor the times there.
TEST_P(StoreTest, EndHoursReadWholeLessTheirOutside) {
  std::mt19937 rng(8);
  std::unique_ptr<Store> s = OpenStore();
  const int64_t h = kBase + 5 * kHourUs;
  struct At {
    int64_t received_us;
    int32_t game, error;
  };
  const At reports[] = {
      {h + 5 * kMinuteUs, 1, 5},            // before the window, in its first hour
      {h + 40 * kMinuteUs, 2, 0},           // in the window
      {h + 2 * kHourUs + 20 * kMinuteUs, 2, 6},  // in the window
      {h + 2 * kHourUs + 55 * kMinuteUs, 3, 7},  // after the window, in its last hour
  };
  std::vector<Report> batch;
  for (const At& a : reports) {
    Report r;
    r.received_us = a.received_us;
    r.game_id = a.game;
    r.result = a.error ? -1 : 0;
    r.error_code = a.error;
    batch.push_back(r);
  }
  CommitAll(s.get(), batch, &rng);
  std::vector<Kept> kept = Stored(s.get());
  ReportFilter f;
  f.from_us = h + 10 * kMinuteUs + 1234;
  f.to_us = h + 2 * kHourUs + 50 * kMinuteUs + 5678;
  SummaryData got = Summarize(s.get(), f);
  ExpectSameSummary(Oracle(kept, f), got, "end hours less their outside");
  EXPECT_EQ(got.games, std::vector<int32_t>{2});
  EXPECT_EQ(got.top_errors.size(), 1u);
}

// The series over time of reports that span less than a day come in buckets finer than
// the day rows a window without ends reads: they are read again in whole display buckets
// from the aggregates. The selected reports' first and last times are not ends of the
// window; reading from them would read the raw reports of the first and last minutes
// (a burst of ingest puts millions there). Without their raw reports, only the
// aggregates can answer.
TEST_P(StoreTest, SeriesOfAShortSpanComeFromTheAggregates) {
  struct Case {
    const char* name;
    int64_t span_us;
    int64_t bucket_us;
  };
  const Case cases[] = {{"90 minutes", 90 * kMinuteUs, kMinuteUs}, {"2 days", 2 * kDayUs, kHourUs}};
  for (const Case& c : cases) {
    std::mt19937 rng(31);
    std::unique_ptr<Store> s = OpenStore();
    std::vector<Report> batch;
    for (int i = 0; i < 300; ++i) {
      Report r;
      r.received_us = kBase + 7 * kMinuteUs + 1234 + std::uniform_int_distribution<int64_t>(0, c.span_us - 1)(rng);
      r.game_id = static_cast<int32_t>(rng() % 3);
      r.result = rng() % 4 ? 0 : -1;
      r.error_code = r.result ? 1 + static_cast<int32_t>(rng() % 5) : 0;
      batch.push_back(r);
    }
    CommitAll(s.get(), batch, &rng);
    std::vector<Kept> kept = Stored(s.get());
    for (const ReportFilter& f : {ReportFilter(), ReportFilter{1, std::nullopt, std::nullopt}}) {
      SCOPED_TRACE(c.name + Describe(f));
      const SummaryData want = Oracle(kept, f);
      ASSERT_EQ(want.bucket_us, c.bucket_us);
      store_->Exec("DELETE FROM reports");
      ExpectSameSummary(want, Summarize(s.get(), f), "without raw reports");
    }
    s.reset();
    store_ = std::make_unique<TestStore>(GetParam());  // the next case on an empty store
  }
}

// A step of the sketches is read while the writer goes on committing: reports committed
// between the read and the write, in the step's minutes, are in its sketches too.
TEST_P(StoreTest, ReportsCommittedWhileAStepIsReadAreInItsSketches) {
  std::mt19937 rng(21);
  std::unique_ptr<Store> s = OpenStore();
  auto reports_in_first_minutes = [&](unsigned first_machine) {
    std::vector<Report> out;
    for (int i = 0; i < 300; ++i) {
      Report r;
      r.received_us = kBase + static_cast<int64_t>(rng() % static_cast<uint64_t>(5 * kMinuteUs));
      r.has_machine_id = true;
      char id[33];
      std::snprintf(id, sizeof id, "%032x", first_machine + static_cast<unsigned>(rng() % 200));
      r.machine_id = id;
      r.game_id = static_cast<int32_t>(rng() % 3);
      out.push_back(r);
    }
    return out;
  };
  CommitAll(s.get(), reports_in_first_minutes(0), &rng);
  const int64_t now = kBase + kDayUs;
  std::string error;
  bool more = true;
  // The first step only marks where the sketches begin; the second covers the reports.
  for (int step = 0; step < 2; ++step) {
    std::unique_ptr<Store::UpkeepWork> work = s->PrepareUpkeep(now, &error);
    ASSERT_TRUE(work) << error;
    if (step == 1) CommitAll(s.get(), reports_in_first_minutes(5000), &rng);  // machines not seen before
    ASSERT_TRUE(s->ApplyUpkeep(now, work.get(), &more, &error)) << error;
  }
  MaintainAll(s.get(), now);
  std::vector<Kept> kept = Stored(s.get());
  ASSERT_EQ(kept.size(), 600u);
  for (const ReportFilter& f : {ReportFilter(), ReportFilter{1, std::nullopt, std::nullopt}}) {
    SummaryData got = Summarize(s.get(), f);
    EXPECT_TRUE(got.distinct_estimated);
    ExpectMachines(Oracle(kept, f), got, "committed during a step" + Describe(f));
  }
}

// The writer's half of a step adds the reports committed since the step was read: it
// finds them by id. Through the receive-time index it would walk every report of the
// step's minutes, all of them older than the read but the few it wants, while every
// report waiting for the writer waits with it (a busy minute held it for a fifth of a
// second). The read half, which wants all of them, goes through that index.
TEST(SqliteStepPlan, LateMachinesAreFoundByIdAndAStepsMachinesByTime) {
  TestStore store(StoreKind::kSqlite);
  {
    std::unique_ptr<Store> s = store.Make();
    std::string error;
    ASSERT_TRUE(s->Open(&error)) << error;
  }
  auto plan = [&](int64_t after_id) {
    SqlText sql(Dialect::kSqlite);
    AppendStepMachinesQuery(&sql, kBase, kBase + kMinuteUs, after_id);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(store.target().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string explain = "EXPLAIN QUERY PLAN " + sql.text(), steps;
    EXPECT_EQ(sqlite3_prepare_v2(db, explain.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      steps += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      steps += "; ";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return steps;
  };
  const std::string late = plan(1000), all = plan(0);
  EXPECT_NE(late.find("INTEGER PRIMARY KEY (rowid>?)"), std::string::npos) << late;
  EXPECT_EQ(late.find("reports_received"), std::string::npos) << late;
  EXPECT_NE(all.find("USING INDEX reports_received"), std::string::npos) << all;
}

// A stored sketch that is not one fails the summary that reads it, with a clear error,
// rather than counting from garbage.
TEST_P(StoreTest, DamagedSketchFailsTheSummary) {
  std::mt19937 rng(12);
  std::unique_ptr<Store> s = OpenStore();
  std::vector<Report> reports = RandomReports(&rng, 300, 2);
  CommitAll(s.get(), reports, &rng);
  MaintainAll(s.get(), reports.back().received_us + kDayUs);
  store_->Exec(std::string("UPDATE agg_machines SET sketch = ") +
               (GetParam() == StoreKind::kSqlite ? "x'ff00'" : "'\\xff00'::bytea"));
  std::string error;
  std::unique_ptr<StoreReader> reader = s->OpenReader(&error);
  ASSERT_TRUE(reader) << error;
  SummaryData got;
  EXPECT_FALSE(reader->Summarize(ReportFilter(), &got, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

// A window with no sketch yet is counted from its raw reports: exactly while its machines
// are few, and by the sketch of every one of them beyond the 100,000 the summary keeps
// in memory (an estimate that says so).
TEST_P(StoreTest, ManyMachinesBeforeTheFirstSketchAreEstimated) {
  struct Case {
    int machines;
    bool estimated;
  };
  for (const Case& c : {Case{2000, false}, Case{150000, true}}) {
    std::unique_ptr<Store> s = OpenStore();
    std::vector<Report> batch;
    std::string error;
    for (int i = 0; i < c.machines; ++i) {
      Report r;
      r.received_us = kBase + i * 100;  // all within a few seconds
      r.has_machine_id = true;
      char id[33];
      std::snprintf(id, sizeof id, "%032x", 7919u * static_cast<unsigned>(i) + 13);
      r.machine_id = id;
      batch.push_back(r);
      if (batch.size() == s->MaxBatch() || i + 1 == c.machines) {
        ASSERT_TRUE(s->Commit(batch, &error)) << error;
        batch.clear();
      }
    }
    SummaryData got = Summarize(s.get(), ReportFilter());
    EXPECT_EQ(got.total, c.machines);
    EXPECT_EQ(got.distinct_estimated, c.estimated) << c.machines;
    if (c.estimated) {
      EXPECT_NEAR(got.distinct_machines, c.machines, c.machines / 100) << "within 1 %";
    } else {
      EXPECT_EQ(got.distinct_machines, c.machines);
    }
    s.reset();
    store_ = std::make_unique<TestStore>(GetParam());  // the next case on an empty store
  }
}

// A machine id is stored as it came, whatever characters it holds: none of them can
// end a value or the list of them and add or change another.
TEST_P(StoreTest, MachineIdsKeepEveryCharacter) {
  const char* ids[] = {"NULL", "", "a\"b", "back\\slash", "{},\"", " spaced ", "caf\xc3\xa9", "x'); --"};
  std::vector<Report> batch;
  for (const char* id : ids) {
    Report r;
    r.received_us = kBase;
    r.has_machine_id = true;
    r.machine_id = id;
    batch.push_back(r);
  }
  batch.push_back(Report());  // and one without
  batch.back().received_us = kBase;
  std::unique_ptr<Store> s = OpenStore();
  std::string error;
  ASSERT_TRUE(s->Commit(batch, &error)) << error;
  std::vector<Kept> kept = Stored(s.get());
  ASSERT_EQ(kept.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(kept[i].r.has_machine_id, batch[i].has_machine_id) << i;
    EXPECT_EQ(kept[i].r.machine_id, batch[i].machine_id) << i;
  }
}

// This process's resident memory: now, and at its highest since ResetPeakMemory.
int64_t ResidentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  ADD_FAILURE() << field << " not in /proc/self/status";
  return 0;
}
// Freed heap goes back to the system first: a read could otherwise grow into memory kept
// from earlier tests without the peak showing it.
int64_t ResetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return ResidentKiB("VmRSS:");
}

// Reads that go through every report of a window (the machines of the minutes a summary
// counts from raw reports, the machines of an upkeep step) hold a piece of the rows at a
// time, never all of them: under load a minute holds millions of reports.
TEST_P(StoreTest, ReadsOfEveryReportOfAWindowHoldAPieceAtATime) {
  constexpr int kReports = 300000, kMachines = 1000;
  constexpr int64_t kBoundKiB = 12 * 1024;  // all of them held at once: about 30 MiB
  std::unique_ptr<Store> s = OpenStore();
  std::vector<Report> batch;
  std::string error;
  for (int i = 0; i < kReports; ++i) {
    Report r;
    r.received_us = kBase + i * 100;  // 30 s
    r.has_machine_id = true;
    char id[65];
    std::snprintf(id, sizeof id, "%064x", 7919u * static_cast<unsigned>(i % kMachines) + 13);
    r.machine_id = id;
    batch.push_back(r);
    if (batch.size() == s->MaxBatch() || i + 1 == kReports) {
      ASSERT_TRUE(s->Commit(batch, &error)) << error;
      batch.clear();
    }
  }
  struct Case {
    const char* what;
    ReportFilter filter;
    int64_t total;
  };
  // Every window here reads each of its reports (no sketch yet); one whose ends cut
  // minutes also counts them from the raw reports.
  for (const Case& c : {Case{"all", ReportFilter(), kReports},
                        Case{"cut minutes", ReportFilter{std::nullopt, kBase + 100, kBase + 100 * (kReports - 1)},
                             kReports - 2}}) {
    int64_t before = ResetPeakMemory();
    SummaryData got = Summarize(s.get(), c.filter);
    EXPECT_LT(ResidentKiB("VmHWM:") - before, kBoundKiB) << "summary of " << c.what;
    EXPECT_EQ(got.total, c.total) << c.what;
    EXPECT_EQ(got.distinct_machines, kMachines) << c.what;
  }
  // The first step only marks where the sketches begin; the second reads the reports.
  const int64_t now = kBase + kDayUs;
  bool more = true;
  for (int step = 0; step < 2; ++step) {
    int64_t before = ResetPeakMemory();
    std::unique_ptr<Store::UpkeepWork> work = s->PrepareUpkeep(now, &error);
    ASSERT_TRUE(work) << error;
    EXPECT_LT(ResidentKiB("VmHWM:") - before, kBoundKiB) << "upkeep step " << step;
    ASSERT_TRUE(s->ApplyUpkeep(now, work.get(), &more, &error)) << error;
  }
  MaintainAll(s.get(), now);
  SummaryData got = Summarize(s.get(), ReportFilter());
  EXPECT_TRUE(got.distinct_estimated);
  EXPECT_NEAR(got.distinct_machines, kMachines, kMachines / 100) << "from the sketches";
}

// Whatever ingest clients send, a summary's lists stay bounded and say so; and with more
// groups (game, type, time) than a summary sums in its own memory, the database sums them,
// to the same answer.
TEST_P(StoreTest, SummaryIsBoundedAgainstManyGamesAndTypes) {
  for (int games : {1500, static_cast<int>(kMaxSummaryGroups) + 500}) {
    SCOPED_TRACE(games);
    store_ = std::make_unique<TestStore>(GetParam());
    std::mt19937 rng(7);
    std::unique_ptr<Store> s = OpenStore();
    // The larger store also has more error codes than a summary sums in memory: every
    // report fails, with a code of its own.
    const bool many_codes = games > static_cast<int>(kMaxSummaryGroups);
    // From the start of an hour, so that the window below, which leaves out its first
    // second, is read as that hour less the second (the game with most reports, and a
    // dozen others, only there).
    const int64_t start = kBase / kHourUs * kHourUs;
    std::vector<Report> reports;
    for (int i = 0; i < games; ++i) {
      Report r;
      r.received_us = start + i * 100000LL;
      r.game_id = 100000 + i;
      r.oper_type = i % 70;
      r.result = many_codes || i % 3 == 0;
      r.error_code = r.result ? (many_codes ? i + 1 : i % 40 + 1) : 0;
      reports.push_back(r);
    }
    // Game 100000 gets the most reports, so it leads the top games.
    for (int i = 0; i < 30; ++i) {
      Report r = reports[0];
      r.received_us += i;
      reports.push_back(r);
    }
    CommitAll(s.get(), reports, &rng);
    std::vector<Kept> kept = Stored(s.get());
    for (const ReportFilter& f : {ReportFilter(), ReportFilter{std::nullopt, start + 1234567, start + 2 * kHourUs + 1234}}) {
      SummaryData got = Summarize(s.get(), f);
      ExpectSameSummary(Oracle(kept, f), got, "many games" + Describe(f));
      if (f.from_us) continue;
      EXPECT_EQ(got.games.size(), static_cast<size_t>(kMaxSummaryGames));
      EXPECT_TRUE(got.games_cut);
      EXPECT_EQ(got.other_games, games - kTopSeries);
      EXPECT_EQ(got.outcome.size(), static_cast<size_t>(kMaxOutcomes));
      EXPECT_TRUE(got.outcome_cut);
      std::set<int32_t> series;
      for (const auto& p : got.over_time) series.insert(p.game_id);
      EXPECT_EQ(series.size(), static_cast<size_t>(kTopSeries));
      EXPECT_EQ(series.count(100000), 1u);
    }
  }
}

// The first release's store (the reports table alone) is upgraded on open: afterwards
// every answer is the same as for a store that counted them as they came.
TEST_P(StoreTest, FirstReleaseStoreIsUpgradedOnOpen) {
  std::mt19937 rng(99);
  std::vector<Report> reports = RandomReports(&rng, 1200, 3);
  {
    store_->Exec(
        "CREATE TABLE reports (id " + std::string(GetParam() == StoreKind::kSqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY") +
        ", received_us BIGINT NOT NULL, machine_id TEXT NULL, game_id INTEGER NOT NULL, source_id INTEGER NOT NULL,"
        " oper_type INTEGER NOT NULL, oper_id INTEGER NOT NULL, result INTEGER NOT NULL, error_code INTEGER NOT NULL,"
        " oper_time INTEGER NOT NULL)");
    store_->Exec("CREATE INDEX reports_received ON reports (received_us)");
    store_->Exec("CREATE INDEX reports_game_received ON reports (game_id, received_us)");
    std::string insert = "INSERT INTO reports (received_us, machine_id, game_id, source_id, oper_type, oper_id, "
                         "result, error_code, oper_time) VALUES ";
    for (size_t i = 0; i < reports.size(); ++i) {
      const Report& r = reports[i];
      insert += (i ? ",(" : "(") + std::to_string(r.received_us) + "," +
                (r.has_machine_id ? "'" + r.machine_id + "'" : "NULL") + "," + std::to_string(r.game_id) + ",1," +
                std::to_string(r.oper_type) + "," + std::to_string(r.oper_id) + "," + std::to_string(r.result) +
                "," + std::to_string(r.error_code) + ",0)";
    }
    store_->Exec(insert);
  }
  std::unique_ptr<Store> s = OpenStore();
  EXPECT_EQ(store_->Scalar("SELECT value FROM palvex_meta WHERE key = 'schema_version'"), kSchemaVersion);
  EXPECT_EQ(store_->Scalar("SELECT COUNT(*) FROM palvex_meta WHERE key = 'upgraded_through_id'"), 0);
  // Reports keep coming after the upgrade.
  std::vector<Report> more = RandomReports(&rng, 300, 1);
  for (Report& r : more) r.received_us += 3 * kDayUs;
  CommitAll(s.get(), more, &rng);
  std::vector<Kept> kept = Stored(s.get());
  ASSERT_EQ(kept.size(), 1500u);
  MaintainAll(s.get(), kept.back().r.received_us + kDayUs);
  CheckWindows(this, s.get(), kept, &rng, 60, "upgraded:", 5);
}

const char kRowidTables[] =
    "SELECT COUNT(*) FROM sqlite_master WHERE name = 'agg_machines' AND sql NOT LIKE '%WITHOUT ROWID%'";

// `t` holding `reports` as a version 2 server leaves it (SQLite: the sketches in a
// WITHOUT ROWID table).
void MakeVersionTwo(StoreTest* test, const TestStore& t, const std::vector<Report>& reports, std::mt19937* rng) {
  {
    std::unique_ptr<Store> s = t.Make();
    std::string error;
    ASSERT_TRUE(s->Open(&error)) << error;
    test->CommitAll(s.get(), reports, rng);
    test->MaintainAll(s.get(), reports.back().received_us + kDayUs);
  }
  t.Exec("DELETE FROM agg_machines WHERE level > 3");
  if (test->GetParam() == StoreKind::kSqlite) {
    t.Exec("CREATE TABLE v2 (level INTEGER NOT NULL, bucket_us BIGINT NOT NULL, game_id BIGINT NOT NULL, "
           "sketch BLOB NOT NULL, PRIMARY KEY (level, game_id, bucket_us)) WITHOUT ROWID");
    t.Exec("INSERT INTO v2 SELECT * FROM agg_machines");
    t.Exec("DROP TABLE agg_machines");
    t.Exec("ALTER TABLE v2 RENAME TO agg_machines");
    ASSERT_EQ(t.Scalar(kRowidTables), 0);
  }
  t.Exec("UPDATE palvex_meta SET value = 2 WHERE key = 'schema_version'");
}

// A version 2 store has machine sketches of minutes, hours and days only: opening it
// builds the longer spans from them, and summaries over any window count as before.
TEST_P(StoreTest, VersionTwoStoreGetsItsLongerSketchesOnOpen) {
  std::mt19937 rng(3);
  std::vector<Report> reports = RandomReports(&rng, 2000, 9);
  MakeVersionTwo(this, *store_, reports, &rng);
  if (HasFatalFailure()) return;
  const bool sqlite = GetParam() == StoreKind::kSqlite;
  std::unique_ptr<Store> s = OpenStore();
  EXPECT_EQ(store_->Scalar("SELECT value FROM palvex_meta WHERE key = 'schema_version'"), kSchemaVersion);
  EXPECT_GT(store_->Scalar("SELECT COUNT(*) FROM agg_machines WHERE level > 3"), 0);
  if (sqlite) {
    EXPECT_EQ(store_->Scalar(kRowidTables), 1);
  }
  std::vector<Kept> kept = Stored(s.get());
  ASSERT_EQ(kept.size(), reports.size());
  CheckWindows(this, s.get(), kept, &rng, 80, "upgraded from version 2:", 5);
}

// The version 2 upgrade stopped after its first new level (as a kill between two of its
// transactions leaves it) goes on where it stopped: the second open neither moves the
// sketches again nor rebuilds the finished level, and the store ends as one upgraded at
// once does.
TEST_P(StoreTest, VersionTwoUpgradeGoesOnWhereItStopped) {
  TestStore whole(GetParam());
  for (const TestStore* t : {store_.get(), &whole}) {
    std::mt19937 rng(5);
    MakeVersionTwo(this, *t, RandomReports(&rng, 2000, 9), &rng);
    if (HasFatalFailure()) return;
  }
  struct Stop {};
  // Runs the upgrade on `t`; returns its progress lines, up to the one that says `stop_at`.
  auto upgrade = [&](const TestStore& t, const std::string& stop_at) {
    std::string error;
    std::unique_ptr<SqlSession> db = GetParam() == StoreKind::kSqlite ? ConnectSqliteSession(t.target(), false, &error)
                                                                       : ConnectPostgresSession(t.target(), &error);
    EXPECT_TRUE(db) << error;
    std::vector<std::string> lines;
    if (!db) return lines;
    try {
      SchemaResult result = PrepareSchema(db.get(), kBase, [&](const std::string& line) {
        lines.push_back(line);
        if (!stop_at.empty() && line.find(stop_at) != std::string::npos) throw Stop();
      }, &error);
      EXPECT_EQ(result, SchemaResult::kReady) << error;
    } catch (const Stop&) {
    }
    return lines;
  };
  auto said = [](const std::vector<std::string>& lines, const std::string& what) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  const char kFirst[] = "sketches of 2-hour spans built";
  const char kMoved[] = "machine sketches moved";
  std::vector<std::string> before = upgrade(*store_, kFirst);
  ASSERT_TRUE(said(before, kFirst)) << "the upgrade did not reach its first level";
  EXPECT_EQ(store_->Scalar("SELECT value FROM palvex_meta WHERE key = 'schema_version'"), 2);
  std::vector<std::string> after = upgrade(*store_, "");
  std::string text;
  for (const std::string& l : after) text += "\n  " + l;
  EXPECT_FALSE(said(after, kFirst)) << "the finished level was built again:" << text;
  EXPECT_FALSE(said(after, kMoved)) << "the sketches moved again:" << text;
  EXPECT_TRUE(said(after, "sketches of 4-hour spans built")) << text;
  EXPECT_TRUE(said(after, "sketches of 1024-day spans built")) << text;

  upgrade(whole, "");
  // Every sketch and every metadata value as in the store upgraded at once.
  const std::string sketches =
      GetParam() == StoreKind::kSqlite
          ? "SELECT group_concat(r, ' ') FROM (SELECT level || ':' || game_id || ':' || bucket_us || ':' || "
            "hex(sketch) AS r FROM agg_machines ORDER BY level, game_id, bucket_us)"
          : "SELECT string_agg(level || ':' || game_id || ':' || bucket_us || ':' || encode(sketch, 'hex'), ' ' "
            "ORDER BY level, game_id, bucket_us) FROM agg_machines";
  const std::string meta = GetParam() == StoreKind::kSqlite
                               ? "SELECT group_concat(r, ' ') FROM (SELECT key || '=' || value AS r FROM palvex_meta "
                                 "WHERE key <> 'opened_at_us' ORDER BY key)"
                               : "SELECT string_agg(key || '=' || value, ' ' ORDER BY key) FROM palvex_meta "
                                 "WHERE key <> 'opened_at_us'";
  EXPECT_GT(store_->Scalar("SELECT COUNT(*) FROM agg_machines WHERE level > 4"), 0);
  EXPECT_EQ(store_->Text(sketches), whole.Text(sketches));
  EXPECT_EQ(store_->Text(meta), whole.Text(meta));
  EXPECT_EQ(store_->Scalar("SELECT value FROM palvex_meta WHERE key = 'schema_version'"), kSchemaVersion);
  if (GetParam() == StoreKind::kSqlite) {
    EXPECT_EQ(store_->Scalar(kRowidTables), 1);
  }
}

// PostgreSQL: the keys of agg_counts and agg_errors carry the counts, so that a summary
// reads them without visiting the table. A store made before they did (same schema
// version) gets them on open and keeps counting and answering as before.
TEST_P(StoreTest, AggregateKeysCarryTheCountsAfterOpen) {
  if (GetParam() != StoreKind::kPostgres) GTEST_SKIP() << "SQLite keeps these tables in key order";
  struct Key {
    const char* table;
    const char* columns;
  };
  const Key keys[] = {{"agg_counts", "level, bucket_us, game_id, oper_type"},
                      {"agg_errors", "level, game_id, bucket_us, error_code"}};
  auto covered = [&](const Key& k) {
    return store_->Scalar(std::string("SELECT COUNT(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                                      "WHERE c.relname = '") + k.table + "_pkey' AND i.indnatts > i.indnkeyatts AND "
                                      "i.indisprimary");
  };
  auto cleans_indexes = [&](const Key& k) {
    return store_->Scalar(std::string("SELECT COUNT(*) FROM pg_class WHERE relname = '") + k.table +
                          "' AND 'vacuum_index_cleanup=on' = ANY(reloptions)");
  };
  std::mt19937 rng(4242);
  std::vector<Report> reports = RandomReports(&rng, 900, 2);
  {
    std::unique_ptr<Store> s = OpenStore();
    for (const Key& k : keys) {
      EXPECT_EQ(covered(k), 1) << k.table << ": a new store";
      EXPECT_EQ(cleans_indexes(k), 1) << k.table << ": a new store";
    }
    CommitAll(s.get(), std::vector<Report>(reports.begin(), reports.begin() + 600), &rng);
  }
  // As an earlier server left them: the key columns alone, default vacuum settings.
  for (const Key& k : keys) {
    store_->Exec(std::string("ALTER TABLE ") + k.table + " DROP CONSTRAINT " + k.table + "_pkey, ADD CONSTRAINT " +
                 k.table + "_pkey PRIMARY KEY (" + k.columns + ")");
    store_->Exec(std::string("ALTER TABLE ") + k.table + " RESET (vacuum_index_cleanup)");
    ASSERT_EQ(covered(k), 0) << k.table;
  }
  std::unique_ptr<Store> s = OpenStore();
  for (const Key& k : keys) {
    EXPECT_EQ(covered(k), 1) << k.table << ": reopened";
    EXPECT_EQ(cleans_indexes(k), 1) << k.table << ": reopened";
  }
  // Batches still add to the rows already there (ON CONFLICT finds the key).
  CommitAll(s.get(), std::vector<Report>(reports.begin() + 600, reports.end()), &rng);
  std::vector<Kept> kept = Stored(s.get());
  ASSERT_EQ(kept.size(), reports.size());
  MaintainAll(s.get(), kept.back().r.received_us + kDayUs);
  CheckWindows(this, s.get(), kept, &rng, 40, "keys covered on open:", 5);
}

// A store written by a later release is refused and left as it is.
TEST_P(StoreTest, NewerSchemaIsRefusedUntouched) {
  {
    std::unique_ptr<Store> s = OpenStore();
  }
  store_->Exec("UPDATE palvex_meta SET value = 5 WHERE key = 'schema_version'");
  store_->Exec("DROP TABLE agg_errors");
  std::unique_ptr<Store> s = store_->Make();
  std::string error;
  EXPECT_FALSE(s->Open(&error));
  EXPECT_TRUE(s->OpenRefused());
  EXPECT_NE(error.find("schema version 5"), std::string::npos) << error;
  EXPECT_EQ(store_->Scalar("SELECT value FROM palvex_meta WHERE key = 'schema_version'"), 5);
  // Not recreated: nothing was changed.
  EXPECT_EQ(store_->Scalar(GetParam() == StoreKind::kSqlite
                               ? "SELECT COUNT(*) FROM sqlite_master WHERE name = 'agg_errors'"
                               : "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'agg_errors'"),
            0);
}

// --keep-days: raw reports older than the horizon go, a few thousand per step, while
// ingest goes on between the steps; newer ones stay; the aggregates keep counting all.
TEST_P(StoreTest, KeepDaysDeletesOnlyWhatIsDue) {
  std::mt19937 rng(5);
  StoreSettings settings;
  settings.keep_days = 3;
  std::unique_ptr<Store> s = OpenStore(settings);
  std::vector<Report> old_reports;
  for (int i = 0; i < 5000; ++i) {
    Report r;
    r.received_us = kBase + i * (6 * kDayUs / 5000);  // six days
    r.game_id = i % 4;
    r.has_machine_id = true;
    r.machine_id = std::string(31, 'a') + static_cast<char>('a' + i % 6);
    old_reports.push_back(r);
  }
  CommitAll(s.get(), old_reports, &rng);
  const int64_t now = kBase + 7 * kDayUs;
  const int64_t horizon = now - 3 * kDayUs;
  bool more = true;
  int steps = 0;
  for (; more && steps < 5000; ++steps) {
    std::string error;
    ASSERT_TRUE(s->Maintain(now, &more, &error)) << error;
    // Ingest between the steps: new reports are never deleted.
    Report fresh;
    fresh.received_us = now - kMinuteUs + steps;
    fresh.game_id = 9;
    ASSERT_TRUE(s->Commit({fresh}, &error)) << error;
  }
  EXPECT_GT(steps, 2) << "deleted in small steps, not at once";
  std::vector<StoredReport> raw = Export(s.get(), ReportFilter(), kReadPageRows);
  int64_t old_kept = 0, fresh_kept = 0;
  for (const StoredReport& r : raw) {
    EXPECT_GE(r.report.received_us, horizon - kMinuteUs) << "an expired report is still there";
    (r.report.game_id == 9 ? fresh_kept : old_kept)++;
  }
  EXPECT_EQ(fresh_kept, steps);
  int64_t due = std::count_if(old_reports.begin(), old_reports.end(),
                              [&](const Report& r) { return r.received_us < horizon / kMinuteUs * kMinuteUs; });
  EXPECT_EQ(old_kept, 5000 - due);
  // The aggregates still count every report, and the summary says raw ones are gone.
  SummaryData got = Summarize(s.get(), ReportFilter());
  EXPECT_EQ(got.total, 5000 + steps) << "every report counted, deleted or not";
  ASSERT_TRUE(got.raw_kept_since_us);
  EXPECT_EQ(*got.raw_kept_since_us, horizon / kMinuteUs * kMinuteUs);
  EXPECT_EQ(got.distinct_machines, 6);
}

// The address palvex-server copy takes for a test store.
std::string Address(StoreKind kind, const TestStore& store) {
  return (kind == StoreKind::kSqlite ? "sqlite:" : "") + store.target();
}

int Copy(const std::string& from, const std::string& to, bool replace = false) {
  std::vector<std::string> args = {"--from", from, "--to", to};
  if (replace) args.push_back("--replace");
  return RunCopyCommand(args);
}

// SQLite -> this kind -> SQLite: every report with its id and receive time, the
// aggregates and the sketches arrive; summaries and exports are the same at every stop.
TEST_P(StoreTest, CopyRoundTripKeepsEverything) {
  std::mt19937 rng(11);
  TestStore first(StoreKind::kSqlite), last(StoreKind::kSqlite);
  StoreSettings keep;
  keep.keep_days = 5;  // some raw reports deleted: the aggregates alone still count them
  std::unique_ptr<Store> source = first.Make(keep);
  std::string error;
  ASSERT_TRUE(source->Open(&error)) << error;
  CommitAll(source.get(), RandomReports(&rng, 1500, 8), &rng);
  MaintainAll(source.get(), kBase + 10 * kDayUs);
  std::vector<Kept> kept = Stored(source.get());
  ASSERT_LT(kept.size(), 1500u) << "keep-days deleted some";
  std::vector<ReportFilter> filters(6);
  for (ReportFilter& f : filters) f = RandomFilter(&rng, kBase, kBase + 9 * kDayUs, 5);
  filters[0] = ReportFilter();
  auto answers = [&](Store* s) {
    std::vector<std::string> out;
    for (const ReportFilter& f : filters) {
      SummaryData d = Summarize(s, f);
      std::string text = std::to_string(d.total) + "/" + std::to_string(d.distinct_machines) + "/" +
                         std::to_string(d.over_time.size()) + "/" + std::to_string(d.top_errors.size()) + "/" +
                         (d.raw_kept_since_us ? std::to_string(*d.raw_kept_since_us) : "-");
      for (const StoredReport& r : Export(s, f, 500)) text += "," + std::to_string(r.id) + ":" + std::to_string(r.report.received_us);
      out.push_back(text);
    }
    return out;
  };
  const std::vector<std::string> want = answers(source.get());
  source.reset();

  ASSERT_EQ(Copy(Address(StoreKind::kSqlite, first), Address(GetParam(), *store_)), 0);
  std::unique_ptr<Store> middle = OpenStore();
  EXPECT_EQ(answers(middle.get()), want);
  middle.reset();
  ASSERT_EQ(Copy(Address(GetParam(), *store_), Address(StoreKind::kSqlite, last)), 0);
  std::unique_ptr<Store> back = last.Make();
  ASSERT_TRUE(back->Open(&error)) << error;
  EXPECT_EQ(answers(back.get()), want);
  // New reports after the copy take new ids.
  Report more;
  more.received_us = kBase + 10 * kDayUs;
  ASSERT_TRUE(back->Commit({more}, &error)) << error;
  EXPECT_EQ(Stored(back.get()).back().id, kept.back().id + 1);
}

// A destination with reports is refused unless --replace; a copy that did not finish
// leaves a store no server opens.
TEST_P(StoreTest, CopyRefusesAFullDestination) {
  std::mt19937 rng(12);
  TestStore source(StoreKind::kSqlite);
  {
    std::unique_ptr<Store> s = source.Make();
    std::string error;
    ASSERT_TRUE(s->Open(&error)) << error;
    CommitAll(s.get(), RandomReports(&rng, 50, 1), &rng);
  }
  {
    std::unique_ptr<Store> d = OpenStore();
    CommitAll(d.get(), RandomReports(&rng, 7, 1), &rng);
  }
  EXPECT_EQ(Copy(Address(StoreKind::kSqlite, source), Address(GetParam(), *store_)), 1);
  EXPECT_EQ(store_->Scalar("SELECT COUNT(*) FROM reports"), 7);
  EXPECT_EQ(Copy(Address(StoreKind::kSqlite, source), Address(GetParam(), *store_), true), 0);
  EXPECT_EQ(store_->Scalar("SELECT COUNT(*) FROM reports"), 50);
  store_->Exec("INSERT INTO palvex_meta (key, value) VALUES ('copy_in_progress', 1)");
  std::unique_ptr<Store> d = store_->Make();
  std::string error;
  EXPECT_FALSE(d->Open(&error));
  EXPECT_TRUE(d->OpenRefused());
  EXPECT_NE(error.find("--replace"), std::string::npos) << error;
  EXPECT_EQ(Copy(Address(StoreKind::kSqlite, source), Address(GetParam(), *store_)), 1);
  EXPECT_EQ(Copy(Address(StoreKind::kSqlite, source), Address(GetParam(), *store_), true), 0);
  EXPECT_EQ(Copy("sqlite:/nonexistent/folder/x.db", Address(GetParam(), *store_), true), 1);
}

// The destination is the source written another way: refused before anything is written,
// with one line and exit 2, --replace or not, whichever side is spelt so. Another store
// beside it (a file in the same folder, a database on the same server) is copied as usual.
TEST_P(StoreTest, CopyRefusesTheSourceUnderAnotherName) {
  std::mt19937 rng(15);
  {
    std::unique_ptr<Store> s = OpenStore();
    CommitAll(s.get(), RandomReports(&rng, 40, 1), &rng);
  }
  struct Undo {
    std::function<void()> fn;
    ~Undo() {
      if (fn) fn();
    }
  } undo;
  const std::string from = Address(GetParam(), *store_);
  struct Spelling {
    std::string what, address;
  };
  std::vector<Spelling> same;
  std::string beside;  // another store next to this one
  std::unique_ptr<TestStore> other;
  if (GetParam() == StoreKind::kSqlite) {
    const std::string path = store_->target();
    const std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(symlink(path.c_str(), (dir + "/link.db").c_str()), 0);
    ASSERT_EQ(link(path.c_str(), (dir + "/hard.db").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    undo.fn = [cwd = std::string(here)] { EXPECT_EQ(chdir(cwd.c_str()), 0); };
    ASSERT_EQ(chdir(dir.c_str()), 0);
    same = {{"./", "sqlite:./reports.db"},
            {"relative", "sqlite:reports.db"},
            {"through ..", "sqlite:sub/../reports.db"},
            {"double slash", "sqlite:" + dir + "//reports.db"},
            {"symlink", "sqlite:" + dir + "/link.db"},
            {"hard link", "sqlite:hard.db"}};
    // SQLite takes file: URIs for names when it is built to (Debian's is).
    if (sqlite3_compileoption_used("USE_URI")) {
      same.push_back({"file: URI", "sqlite:file:" + path + "?cache=private"});
    }
    beside = "sqlite:other.db";
  } else {
    // postgresql://USER@HOST:PORT/DB?passfile=...
    const std::string& uri = store_->target();
    const size_t at = uri.find('@'), slash = uri.find('/', at), query = uri.find('?');
    const std::string port = uri.substr(uri.rfind(':', slash) + 1, slash - uri.rfind(':', slash) - 1);
    const std::string db = uri.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
    // An ordinary role: the check must not need a privilege the copy does not.
    const std::string role = "palvex_copy_" + std::to_string(getpid());
    store_->Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'copy-test'");
    undo.fn = [this, role] { store_->Exec("DROP ROLE IF EXISTS " + role); };
    same = {{"application_name added", uri + (query == std::string::npos ? "?" : "&") + "application_name=x"},
            {"postgres:// scheme", "postgres://" + uri.substr(std::strlen("postgresql://"))},
            {"another role at localhost", "postgresql://" + role + ":copy-test@localhost:" + port + "/" + db}};
    if (const char* cluster = std::getenv("PALVEX_TEST_PG_DIR")) {
      same.push_back({"another role over the Unix socket",
                      "postgresql://" + role + ":copy-test@/" + db + "?host=" + cluster + "/run&port=" + port});
    }
    other = std::make_unique<TestStore>(StoreKind::kPostgres);
    beside = other->target();
  }
  for (const Spelling& s : same) {
    for (bool as_source : {false, true}) {
      const std::string where = s.what + (as_source ? " (as --from): " : ": ") + s.address;
      ::testing::internal::CaptureStderr();
      const int code = as_source ? Copy(s.address, from, true) : Copy(from, s.address, true);
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(code, 2) << where << "\n" << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << where << "\n" << said;
      EXPECT_NE(said.find("same store"), std::string::npos) << where << "\n" << said;
      EXPECT_EQ(store_->Scalar("SELECT COUNT(*) FROM reports"), 40) << where;
      EXPECT_EQ(store_->Scalar("SELECT COUNT(*) FROM palvex_meta WHERE key = 'copy_in_progress'"), 0) << where;
    }
  }
  EXPECT_EQ(Copy(from, beside), 0) << beside;
  std::unique_ptr<Store> s = OpenStore();
  EXPECT_EQ(Stored(s.get()).size(), 40u);
}

// A copy taken while reports keep coming is a consistent snapshot: the destination's
// reports are exactly the source's up to some id, and its aggregates count exactly them.
TEST_P(StoreTest, CopyWhileIngestRunsIsConsistent) {
  std::mt19937 rng(13);
  TestStore source(StoreKind::kSqlite);
  std::unique_ptr<Store> s = source.Make();
  std::string error;
  ASSERT_TRUE(s->Open(&error)) << error;
  CommitAll(s.get(), RandomReports(&rng, 20000, 3), &rng);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 wrng(14);
    while (!stop) {
      std::string e;
      std::vector<Report> batch = RandomReports(&wrng, 20, 1);
      for (Report& r : batch) r.received_us += 3 * kDayUs;
      if (!s->Commit(batch, &e)) ADD_FAILURE() << e;
    }
  });
  int code = Copy(Address(StoreKind::kSqlite, source), Address(GetParam(), *store_));
  stop = true;
  writer.join();
  ASSERT_EQ(code, 0);
  std::vector<Kept> all = Stored(s.get());
  std::unique_ptr<Store> d = OpenStore();
  std::vector<Kept> copied = Stored(d.get());
  ASSERT_GE(copied.size(), 20000u);
  ASSERT_LE(copied.size(), all.size());
  for (size_t i = 0; i < copied.size(); ++i) {
    ASSERT_EQ(copied[i].id, all[i].id);
    ASSERT_EQ(copied[i].r.received_us, all[i].r.received_us);
  }
  ExpectSameSummary(Oracle(copied, ReportFilter()), Summarize(d.get(), ReportFilter()), "copied while writing");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreTest, ::testing::Values(StoreKind::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, StoreTest, ::testing::Values(StoreKind::kPostgres));

}  // namespace
}  // namespace palvex
