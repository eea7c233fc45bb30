// Writes N made-up reports in the shape a busy palvex-server stores them, for the
// summary/export benchmark: straight into a SQLite file of the server's schema, or as
// PostgreSQL COPY text on stdout (bench/summary/pg_load.sh pipes it into psql).
//
//   gen_reports --rows N [--seed S] [--end-us US] [--meta FILE] (--sqlite FILE | --copy)
//
// The same rows/seed/end give the same rows in both forms, so the SQLite and PostgreSQL
// stores of one size hold identical data. Every random draw comes from our own
// generator and our own transforms (no <random> distributions, whose output differs
// between standard libraries), so a seed means the same data on any machine.
//
// Shape: 20 games (the biggest ~30 % of reports, the smallest ~0.3 %), 5 operation
// types, ~8 % failures spread over 200 error codes with a Zipf-like frequency, a pool of
// 2M machines with skewed activity (1 % of reports without a machine id), 90 days
// ending at --end-us with a daily and weekly cycle; rows in time order, ids 1..N.
//
// --meta writes a JSON file with what the runner needs (time span, per-game counts,
// the biggest and smallest game) and the totals the validation compares against.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMinuteUs = 60LL * 1000000;
constexpr int64_t kDayUs = 1440 * kMinuteUs;
constexpr int kDays = 90;
constexpr int kMinutes = kDays * 1440;

// The schema exactly as today's SQLite store creates it (server/store/sqlite_store.cpp),
// in two parts: SQLite keeps this text in sqlite_master (without "IF NOT EXISTS"), so it
// must match for the file to be one the current release wrote. The indexes are built
// after the rows: sorting once is about 3x faster than keeping them up to date row by
// row, and the file holds the same table and indexes.
const char kSqliteSchema[] =
    "CREATE TABLE IF NOT EXISTS reports ("
    " id INTEGER PRIMARY KEY,"
    " received_us BIGINT NOT NULL,"
    " machine_id TEXT NULL,"
    " game_id INTEGER NOT NULL,"
    " source_id INTEGER NOT NULL,"
    " oper_type INTEGER NOT NULL,"
    " oper_id INTEGER NOT NULL,"
    " result INTEGER NOT NULL,"
    " error_code INTEGER NOT NULL,"
    " oper_time INTEGER NOT NULL);";
const char kSqliteIndexes[] =
    "CREATE INDEX IF NOT EXISTS reports_received ON reports (received_us);"
    "CREATE INDEX IF NOT EXISTS reports_game_received ON reports (game_id, received_us);";

// ---- random numbers -------------------------------------------------------------------

uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// xoshiro256**: fast, and its output is fixed by its definition.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (uint64_t& w : s_) w = SplitMix(&seed);
  }
  uint64_t Next() {
    uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1) with 53 bits.
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Uniform integer in [0, n); the modulo bias is far below anything measured here.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 32) % n); }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// A discrete distribution from weights: cumulative table, binary search.
class Table {
 public:
  explicit Table(const std::vector<double>& weights) {
    double sum = 0;
    for (double w : weights) cdf_.push_back(sum += w);
    for (double& c : cdf_) c /= sum;
    cdf_.back() = 1.0;
  }
  size_t Pick(Rng* rng) const {
    double u = rng->Unit();
    return static_cast<size_t>(std::upper_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }
  double Share(size_t i) const { return cdf_[i] - (i ? cdf_[i - 1] : 0.0); }

 private:
  std::vector<double> cdf_;
};

// ---- the shape of the data ------------------------------------------------------------

// Game ids and their share of reports in percent (sum 100): a few big titles, a long
// tail. The ids are not in size order, as a real catalogue's are not.
struct Game {
  int32_t id;
  double percent;
};
const Game kGames[] = {
    {1007, 30.0}, {1003, 15.0}, {1012, 10.0}, {1001, 8.0}, {1018, 6.5}, {1005, 5.5},
    {1014, 4.5},  {1009, 3.8},  {1020, 3.2},  {1002, 2.7}, {1016, 2.3}, {1011, 1.9},
    {1006, 1.6},  {1019, 1.3},  {1004, 1.0},  {1015, 0.8}, {1008, 0.7}, {1017, 0.5},
    {1010, 0.4},  {1013, 0.3},
};
constexpr int kGameCount = sizeof(kGames) / sizeof(kGames[0]);

// Operation types 1..5 (install, update, uninstall, repair, verify): their share and
// how often each fails. Weighted failure rate: 0.40*9 + 0.30*7 + 0.10*5 + 0.05*12 +
// 0.15*6 = 7.7 %.
const double kOperShare[] = {0.40, 0.30, 0.10, 0.05, 0.15};
const double kOperFailure[] = {0.09, 0.07, 0.05, 0.12, 0.06};
constexpr int kOperTypes = 5;

constexpr int kErrorCodes = 200;
constexpr uint32_t kDefaultMachines = 2000000;
constexpr double kNoMachineShare = 0.01;
// Activity skew: machine index = pool * u^kMachineSkew, so the density falls as
// index^(1/skew - 1); with 1.6 the busiest machine sends ~1 report in 8000 and the
// quietest still about 0.6x the average.
constexpr double kMachineSkew = 1.6;

// Rate of reports over the day and the week, relative: lowest around 04:00 UTC, highest
// around 16:00; weekends 20 % busier; a slight growth over the 90 days.
double MinuteWeight(int minute) {
  int day = minute / 1440;
  double hour = (minute % 1440) / 60.0;
  double daily = 0.35 + 0.65 * (0.5 - 0.5 * std::cos(2 * M_PI * (hour - 4.0) / 24.0));
  // Day 0 of the span is whatever weekday it is; the weekly pattern only needs to exist.
  double weekly = (day % 7 == 5 || day % 7 == 6) ? 1.2 : 1.0;
  double growth = 1.0 + 0.3 * day / kDays;
  return daily * weekly * growth;
}

struct Options {
  int64_t rows = 0;
  uint64_t seed = 1;
  int64_t end_us = 0;
  uint32_t machines = kDefaultMachines;
  std::string sqlite;
  bool copy = false;
  std::string meta;
};

[[noreturn]] void Usage(const char* bad) {
  if (bad) std::fprintf(stderr, "gen_reports: bad argument: %s\n", bad);
  std::fprintf(stderr,
               "usage: gen_reports --rows N [--seed S] [--end-us US] [--machines M] "
               "[--meta FILE] (--sqlite FILE | --copy)\n");
  std::exit(2);
}

int64_t ParseInt(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno || !end || *end || end == text || v < 0) Usage(what);
  return v;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[i]);
      return argv[++i];
    };
    if (a == "--rows") o.rows = ParseInt(value(), "--rows");
    else if (a == "--seed") o.seed = static_cast<uint64_t>(ParseInt(value(), "--seed"));
    else if (a == "--end-us") o.end_us = ParseInt(value(), "--end-us");
    else if (a == "--machines") o.machines = static_cast<uint32_t>(ParseInt(value(), "--machines"));
    else if (a == "--sqlite") o.sqlite = value();
    else if (a == "--copy") o.copy = true;
    else if (a == "--meta") o.meta = value();
    else Usage(argv[i]);
  }
  if (o.rows <= 0 || o.machines == 0 || o.copy == !o.sqlite.empty()) Usage(nullptr);
  if (o.end_us == 0) {
    // Whole seconds: the meta file and the stores then agree to the microsecond.
    o.end_us = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count() * 1000000;
  }
  return o;
}

struct Row {
  int64_t id;
  int64_t received_us;
  const char* machine_id;  // nullptr: no machine id
  int32_t game_id, source_id, oper_type, oper_id, result, error_code, oper_time;
};

// Makes the rows one after another, in time order.
class Generator {
 public:
  explicit Generator(const Options& o)
      : o_(o), rng_(o.seed), games_(GameWeights()), opers_(std::vector<double>(kOperShare, kOperShare + kOperTypes)),
        errors_(ZipfWeights(kErrorCodes, 1.05)), sources_(SourceWeights()) {
    start_us_ = o.end_us - kDays * kDayUs;
    // Cumulative weight per minute: row i goes to the time where the cumulative rate
    // reaches (i + jitter) / N, so the times rise with the ids and follow the cycle.
    minute_cdf_.resize(kMinutes + 1);
    minute_cdf_[0] = 0;
    for (int m = 0; m < kMinutes; ++m) minute_cdf_[m + 1] = minute_cdf_[m] + MinuteWeight(m);

    // The error codes: 200 distinct values, log-uniform over 1..20000 (small Win32
    // codes and larger installer-specific ones), ranked by a separate stream so the
    // codes do not depend on the row count.
    Rng code_rng(o.seed ^ 0xc0de);
    while (codes_.size() < kErrorCodes) {
      int32_t c = static_cast<int32_t>(std::exp(code_rng.Unit() * std::log(20000.0))) + 1;
      if (std::find(codes_.begin(), codes_.end(), c) == codes_.end()) codes_.push_back(c);
    }

    // Machine ids: 32 lowercase hex digits from a hash of the seed and the index, so the
    // busiest machines are not the ones with the smallest ids.
    static const char kHex[] = "0123456789abcdef";
    machine_ids_.resize(static_cast<size_t>(o.machines) * 33);
    uint64_t ms = o.seed ^ 0x6d616368696e65ULL;
    for (uint32_t m = 0; m < o.machines; ++m) {
      char* p = &machine_ids_[static_cast<size_t>(m) * 33];
      uint64_t a = SplitMix(&ms), b = SplitMix(&ms);
      for (int k = 0; k < 16; ++k) p[k] = kHex[(a >> (60 - 4 * k)) & 15];
      for (int k = 0; k < 16; ++k) p[16 + k] = kHex[(b >> (60 - 4 * k)) & 15];
      p[32] = '\0';
    }
    game_rows_.assign(kGameCount, 0);
  }

  void Make(int64_t i, Row* r) {
    r->id = i + 1;
    // Time: the monotone pointer walks the minutes once over the whole run.
    double target = (static_cast<double>(i) + rng_.Unit()) / static_cast<double>(o_.rows) * minute_cdf_[kMinutes];
    while (minute_ + 1 < kMinutes && minute_cdf_[minute_ + 1] <= target) ++minute_;
    double within = (target - minute_cdf_[minute_]) / (minute_cdf_[minute_ + 1] - minute_cdf_[minute_]);
    within = std::min(std::max(within, 0.0), 1.0);
    int64_t t = start_us_ + minute_ * kMinuteUs + static_cast<int64_t>(within * (kMinuteUs - 1));
    // Rounding never takes a row before the previous one.
    r->received_us = last_us_ = std::max(t, last_us_);

    size_t g = games_.Pick(&rng_);
    ++game_rows_[g];
    r->game_id = kGames[g].id;
    size_t op = opers_.Pick(&rng_);
    r->oper_type = static_cast<int32_t>(op) + 1;
    r->source_id = static_cast<int32_t>(sources_.Pick(&rng_)) + 1;
    r->oper_id = static_cast<int32_t>(rng_.Below(24)) + 1;
    bool failed = rng_.Unit() < kOperFailure[op];
    if (failed) {
      ++failures_;
      double u = rng_.Unit();
      r->result = u < 0.75 ? 1 : (u < 0.90 ? 2 : 5);
      r->error_code = codes_[errors_.Pick(&rng_)];
      // A failed operation usually stops early.
      r->oper_time = static_cast<int32_t>(-std::log(1.0 - rng_.Unit()) * 12.0);
    } else {
      r->result = 0;
      r->error_code = 0;
      r->oper_time = static_cast<int32_t>(std::min(-std::log(1.0 - rng_.Unit()) * 45.0, 3600.0));
    }
    if (rng_.Unit() < kNoMachineShare) {
      ++no_machine_;
      r->machine_id = nullptr;
    } else {
      double u = rng_.Unit();
      uint32_t m = static_cast<uint32_t>(std::pow(u, kMachineSkew) * o_.machines);
      if (m >= o_.machines) m = o_.machines - 1;
      r->machine_id = &machine_ids_[static_cast<size_t>(m) * 33];
    }
  }

  bool WriteMeta(const std::string& path, int64_t first_us) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    size_t big = 0, small = 0;
    for (int g = 1; g < kGameCount; ++g) {
      if (game_rows_[g] > game_rows_[big]) big = g;
      if (game_rows_[g] < game_rows_[small]) small = g;
    }
    std::fprintf(f, "{\n  \"rows\": %lld,\n  \"seed\": %llu,\n  \"machines_pool\": %u,\n",
                 static_cast<long long>(o_.rows), static_cast<unsigned long long>(o_.seed), o_.machines);
    std::fprintf(f, "  \"start_us\": %lld,\n  \"end_us\": %lld,\n  \"first_us\": %lld,\n  \"last_us\": %lld,\n",
                 static_cast<long long>(start_us_), static_cast<long long>(o_.end_us),
                 static_cast<long long>(first_us), static_cast<long long>(last_us_));
    std::fprintf(f, "  \"failures\": %lld,\n  \"no_machine\": %lld,\n",
                 static_cast<long long>(failures_), static_cast<long long>(no_machine_));
    std::fprintf(f, "  \"biggest_game\": %d,\n  \"smallest_game\": %d,\n  \"games\": {", kGames[big].id,
                 kGames[small].id);
    for (int g = 0; g < kGameCount; ++g) {
      std::fprintf(f, "%s\"%d\": %lld", g ? ", " : "", kGames[g].id, static_cast<long long>(game_rows_[g]));
    }
    std::fprintf(f, "}\n}\n");
    return std::fclose(f) == 0;
  }

 private:
  static std::vector<double> GameWeights() {
    std::vector<double> w;
    for (const Game& g : kGames) w.push_back(g.percent);
    return w;
  }
  static std::vector<double> ZipfWeights(int n, double s) {
    std::vector<double> w;
    for (int k = 1; k <= n; ++k) w.push_back(1.0 / std::pow(k, s));
    return w;
  }
  // Distribution channels 1..12: the first few carry most reports.
  static std::vector<double> SourceWeights() {
    std::vector<double> w;
    for (int k = 0; k < 12; ++k) w.push_back(std::pow(0.6, k));
    return w;
  }

  const Options& o_;
  Rng rng_;
  Table games_, opers_, errors_, sources_;
  std::vector<int32_t> codes_;
  std::vector<double> minute_cdf_;
  std::vector<char> machine_ids_;
  std::vector<int64_t> game_rows_;
  int64_t start_us_ = 0;
  int minute_ = 0;
  int64_t last_us_ = 0;
  int64_t failures_ = 0;
  int64_t no_machine_ = 0;
};

// ---- writers --------------------------------------------------------------------------

bool Check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "gen_reports: sqlite: %s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

bool Exec(sqlite3* db, const char* sql) { return Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

// SQLite: the server's table, rows inserted in id order, one transaction per million
// rows, then the server's two indexes.
int WriteSqlite(const Options& o, Generator* gen, int64_t* first_us) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(o.sqlite.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "gen_reports: cannot open %s\n", o.sqlite.c_str());
    return 1;
  }
  // WAL as the server runs it. synchronous=OFF only while generating: a crash here
  // means generating again, and syncing would only slow the load down. The page cache
  // and the in-memory sort space speed the index builds up.
  if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=OFF") ||
      !Exec(db, "PRAGMA cache_size=-1000000") || !Exec(db, "PRAGMA threads=2") || !Exec(db, kSqliteSchema)) {
    return 1;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "INSERT INTO reports (id, received_us, machine_id, game_id, source_id, oper_type, oper_id, result, "
      "error_code, oper_time) VALUES (?,?,?,?,?,?,?,?,?,?)";
  if (!Check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), "prepare")) return 1;
  constexpr int64_t kPerTransaction = 1000000;
  Row r;
  for (int64_t i = 0; i < o.rows; ++i) {
    if (i % kPerTransaction == 0 && !Exec(db, "BEGIN")) return 1;
    gen->Make(i, &r);
    if (i == 0) *first_us = r.received_us;
    sqlite3_bind_int64(st, 1, r.id);
    sqlite3_bind_int64(st, 2, r.received_us);
    if (r.machine_id) sqlite3_bind_text(st, 3, r.machine_id, 32, SQLITE_STATIC);
    else sqlite3_bind_null(st, 3);
    sqlite3_bind_int(st, 4, r.game_id);
    sqlite3_bind_int(st, 5, r.source_id);
    sqlite3_bind_int(st, 6, r.oper_type);
    sqlite3_bind_int(st, 7, r.oper_id);
    sqlite3_bind_int(st, 8, r.result);
    sqlite3_bind_int(st, 9, r.error_code);
    sqlite3_bind_int(st, 10, r.oper_time);
    if (!Check(db, sqlite3_step(st), "insert")) return 1;
    sqlite3_reset(st);
    if ((i + 1) % kPerTransaction == 0 || i + 1 == o.rows) {
      if (!Exec(db, "COMMIT")) return 1;
      std::fprintf(stderr, "\rgen_reports: %lld rows", static_cast<long long>(i + 1));
    }
  }
  std::fprintf(stderr, "\n");
  sqlite3_finalize(st);
  auto t0 = std::chrono::steady_clock::now();
  if (!Exec(db, kSqliteIndexes)) return 1;
  std::fprintf(stderr, "gen_reports: indexes built in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Everything into the main file, so the file alone is the store.
  if (!Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)")) return 1;
  return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}

// COPY text format: tab-separated, \N for NULL; none of the values needs escaping.
int WriteCopy(const Options& o, Generator* gen, int64_t* first_us) {
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  Row r;
  for (int64_t i = 0; i < o.rows; ++i) {
    gen->Make(i, &r);
    if (i == 0) *first_us = r.received_us;
    if (used + 256 > buf.size()) {
      if (std::fwrite(buf.data(), 1, used, stdout) != used) return 1;
      used = 0;
    }
    int n = std::snprintf(buf.data() + used, 256, "%lld\t%lld\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n",
                          static_cast<long long>(r.id), static_cast<long long>(r.received_us),
                          r.machine_id ? r.machine_id : "\\N", r.game_id, r.source_id, r.oper_type, r.oper_id,
                          r.result, r.error_code, r.oper_time);
    used += static_cast<size_t>(n);
  }
  if (std::fwrite(buf.data(), 1, used, stdout) != used) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  Generator gen(o);
  int64_t first_us = 0;
  auto t0 = std::chrono::steady_clock::now();
  int rc = o.copy ? WriteCopy(o, &gen, &first_us) : WriteSqlite(o, &gen, &first_us);
  if (rc != 0) return rc;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "gen_reports: %lld rows in %.1f s (%.0f rows/s)\n", static_cast<long long>(o.rows), s,
               o.rows / s);
  if (!o.meta.empty() && !gen.WriteMeta(o.meta, first_us)) {
    std::fprintf(stderr, "gen_reports: cannot write %s\n", o.meta.c_str());
    return 1;
  }
  return 0;
}
