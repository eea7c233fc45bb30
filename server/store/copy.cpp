#include "server/store/copy.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>

#include "server/store/aggregates.h"
#include "server/store/columns.h"
#include "server/store/hll.h"
#include "server/store/maintenance.h"
#include "server/store/schema.h"
#include "server/store/sql_store.h"
#include "server/store/transaction.h"
#include "server/store/store.h"
#include "server/timefmt.h"

namespace palvex {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailed = 1;
// Rows read per page, and pages per destination commit.
constexpr int kPageRows = 5000;
constexpr int kPagesPerCommit = 4;

enum class Kind { kInt, kText, kBlob };
struct Column {
  const char* name;
  Kind kind;
};
// A table as the copy sees it: its columns, the first `key_columns` of them its primary
// key in key order (pages are read by that key).
struct Table {
  const char* name;
  std::vector<Column> columns;
  size_t key_columns;
};

std::vector<Table> Tables() {
  Table reports{"reports", {}, 1};
  for (const ReportColumn& c : kReportColumns) {
    reports.columns.push_back({c.column, c.kind == ColumnKind::kText ? Kind::kText : Kind::kInt});
  }
  const Kind i = Kind::kInt;
  return {
      reports,
      {"agg_counts",
       {{"level", i}, {"bucket_us", i}, {"game_id", i}, {"oper_type", i}, {"success", i}, {"failure", i},
        {"first_us", i}, {"last_us", i}, {"min_id", i}, {"max_id", i}},
       4},
      {"agg_errors", {{"level", i}, {"game_id", i}, {"bucket_us", i}, {"error_code", i}, {"n", i}}, 4},
      {"agg_machines", {{"level", i}, {"game_id", i}, {"bucket_us", i}, {"sketch", Kind::kBlob}}, 3},
  };
}

struct Value {
  bool null = false;
  int64_t i = 0;
  std::string bytes;
};
using Row = std::vector<Value>;

// Rows counted and summed: the sum of a hash of every row's values, so that two sides
// agree whatever order they are read in.
struct Tally {
  int64_t rows = 0;
  uint64_t sum = 0;
  void Add(const Row& row) {
    std::string s;
    for (const Value& v : row) {
      s += v.null ? 'N' : 'V';
      s += std::to_string(v.i);
      s += ':';
      s += std::to_string(v.bytes.size());
      s += ':';
      s += v.bytes;
    }
    sum += HashMachineId(s);
    ++rows;
  }
  bool operator==(const Tally& o) const { return rows == o.rows && sum == o.sum; }
};

std::string Columns(const Table& t) {
  std::string s;
  for (const Column& c : t.columns) s += (s.empty() ? "" : ", ") + std::string(c.name);
  return s;
}

// One page of `t` after the key of `after` (the first page when it is empty).
bool ReadPage(SqlSession* db, const Table& t, const Row& after, std::vector<Row>* rows, std::string* error) {
  rows->clear();
  SqlText sql(db->dialect());
  std::string key;
  for (size_t k = 0; k < t.key_columns; ++k) key += (k ? ", " : "") + std::string(t.columns[k].name);
  sql << "SELECT " << Columns(t) << " FROM " << t.name;
  if (!after.empty()) {
    sql << " WHERE (" << key << ") > (";
    for (size_t k = 0; k < t.key_columns; ++k) {
      if (k) sql << ", ";
      sql.Int(after[k].i);
    }
    sql << ")";
  }
  sql << " ORDER BY " << key << " LIMIT ";
  sql.Int(kPageRows);
  return sql.Run(db, [&](const SqlRow& r) {
    Row row(t.columns.size());
    for (size_t c = 0; c < t.columns.size(); ++c) {
      Value& v = row[c];
      v.null = r.IsNull(static_cast<int>(c));
      if (v.null) continue;
      switch (t.columns[c].kind) {
        case Kind::kInt: v.i = r.Int(static_cast<int>(c)); break;
        case Kind::kText: v.bytes = std::string(r.Text(static_cast<int>(c))); break;
        case Kind::kBlob: v.bytes = std::string(r.Blob(static_cast<int>(c))); break;
      }
    }
    rows->push_back(std::move(row));
    return true;
  }, error);
}

bool WriteRows(SqlSession* db, const Table& t, const std::vector<Row>& rows, std::string* error) {
  return ForEachStatementChunk(db->dialect(), rows.size(), [&](size_t first, size_t n) {
    SqlText sql(db->dialect());
    sql << "INSERT INTO " << t.name << " (" << Columns(t) << ") VALUES ";
    for (size_t r = first; r < first + n; ++r) {
      sql << (r == first ? "(" : ",(");
      for (size_t c = 0; c < t.columns.size(); ++c) {
        if (c) sql << ",";
        const Value& v = rows[r][c];
        if (v.null) {
          sql.Null();
        } else if (t.columns[c].kind == Kind::kInt) {
          sql.Int(v.i);
        } else if (t.columns[c].kind == Kind::kText) {
          sql.Text(v.bytes);
        } else {
          sql.Blob(v.bytes);
        }
      }
      sql << ")";
    }
    return sql.Run(db, error);
  });
}

std::unique_ptr<SqlSession> Connect(const std::string& address, bool read_only, std::string* error) {
  StoreKind kind;
  std::string target;
  if (!ParseStoreAddress(address, &kind, &target, error)) return nullptr;
  return kind == StoreKind::kSqlite ? ConnectSqliteSession(target, read_only, error)
                                    : ConnectPostgresSession(target, error);
}

bool Scalar(SqlSession* db, const std::string& sql, int64_t* value, std::string* error) {
  *value = 0;
  return db->Query(sql, {}, [&](const SqlRow& row) {
    *value = row.Int(0);
    return false;
  }, error);
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Say(const std::string& line) { std::fprintf(stderr, "palvex-server: copy: %s\n", line.c_str()); }

// The file a SQLite session opened, as the device and inode it has now (symbolic links
// followed); false when there is none (a name SQLite has not created yet, or :memory:).
// A path names one file in many ways (./s.db, an absolute path, a path through "..", a
// symbolic link, a hard link, a file: URI): the inode is the file itself.
bool SqliteFile(SqlSession* db, dev_t* dev, ino_t* ino) {
  std::string file, ignored;
  db->Query("PRAGMA database_list", {}, [&](const SqlRow& row) {
    if (row.Text(1) != "main") return true;
    file = std::string(row.Text(2));
    return false;
  }, &ignored);
  struct stat st;
  if (file.empty() || stat(file.c_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// Whether two PostgreSQL sessions are in the same database, whatever the URIs say (host
// names and addresses, a Unix socket, parameters, roles: one database, many spellings).
// Either of two tests says so:
//
// - A transaction of `a` takes an advisory lock of a random key and one of `b` tries to
//   take it too. The server keys such a lock by the database's OID in its own lock table:
//   `b` fails exactly when it is served by the same running server in the same database.
//   The functions are open to every role, so the check asks for no privilege the copy
//   does not need. Each side uses a transaction of its own (a session lock found by the
//   same server connection through a pooler would be taken again, not refused).
// - The cluster's system identifier (made by initdb, the same in its standbys and in
//   copies of its files) and the database's OID. The lock cannot see a standby: copying
//   from a standby into its primary would empty the source under the copy. The identifier
//   comes from pg_control_system(), which every role may call unless an administrator
//   revoked it; then the lock alone decides. A server made from a copy of the source's
//   files counts as the same store too: a new database there has a new OID.
//
// A failure of the check itself fails the copy: nothing has been written yet.
bool SamePostgresDatabase(SqlSession* a, SqlSession* b, bool* same, std::string* error) {
  *same = false;
  struct Identity {
    bool known = false;
    int64_t system = 0, database = 0;
  };
  auto identify = [&](SqlSession* db, Identity* id) {
    std::string ignored;
    id->known = db->Query("SELECT (SELECT system_identifier FROM pg_control_system()), oid::bigint FROM pg_database "
                          "WHERE datname = current_database()", {}, [&](const SqlRow& row) {
      id->system = row.Int(0);
      id->database = row.Int(1);
      return false;
    }, &ignored);
  };
  Identity ia, ib;
  identify(a, &ia);
  identify(b, &ib);
  if (ia.known && ib.known && ia.system == ib.system && ia.database == ib.database) {
    *same = true;
    return true;
  }
  std::random_device random;
  const int64_t key = static_cast<int64_t>((static_cast<uint64_t>(random()) << 32) ^ random());
  bool held = false, taken = false;
  auto try_lock = [&](SqlSession* db, bool* got) {
    SqlText sql(db->dialect());
    sql << "SELECT pg_try_advisory_xact_lock(";
    sql.Int(key) << ")";
    return sql.Run(db, [&](const SqlRow& row) {
      *got = row.Int(0) != 0;
      return false;
    }, error);
  };
  bool ok = false;
  {
    // Both rolled back (b first) at the end of this scope, which lets the locks go.
    WriteTransaction in_a(a), in_b(b);
    ok = in_a.Begin(error) && try_lock(a, &held);
    if (ok && !held) *error = "could not take a lock to tell whether the two stores are one";
    ok = ok && held && in_b.Begin(error) && try_lock(b, &taken);
  }
  if (!ok) return false;
  *same = !taken;
  return true;
}

class Copy {
 public:
  Copy(std::string from, std::string to, bool replace) : from_(std::move(from)), to_(std::move(to)), replace_(replace) {}

  enum class Outcome { kDone, kNotDone, kSameStore };

  Outcome Run(std::string* error) {
    bool same = false;
    if (!ConnectBoth(&same, error)) return Outcome::kNotDone;
    if (same) return Outcome::kSameStore;
    return Copied(error) ? Outcome::kDone : Outcome::kNotDone;
  }

 private:
  // Both stores connected, unless the destination is the source (*same): found before
  // anything is written, --replace or not.
  bool ConnectBoth(bool* same, std::string* error) {
    *same = false;
    src_ = Connect(from_, true, error);
    if (!src_) return false;
    StoreKind to_kind = StoreKind::kSqlite;
    std::string target;
    if (!ParseStoreAddress(to_, &to_kind, &target, error)) return false;
    const bool src_sqlite = src_->dialect() == Dialect::kSqlite, dst_sqlite = to_kind == StoreKind::kSqlite;
    if (src_sqlite && dst_sqlite) {
      // Opened only to read, so that a name that is no file yet stays none: it cannot be
      // the source, which is open.
      std::string ignored;
      std::unique_ptr<SqlSession> probe = Connect(to_, true, &ignored);
      dev_t src_dev = 0, dst_dev = 0;
      ino_t src_ino = 0, dst_ino = 0;
      *same = probe && SqliteFile(src_.get(), &src_dev, &src_ino) && SqliteFile(probe.get(), &dst_dev, &dst_ino) &&
              src_dev == dst_dev && src_ino == dst_ino;
      if (*same) return true;
    }
    dst_ = Connect(to_, false, error);
    if (!dst_) return false;
    return src_sqlite || dst_sqlite || SamePostgresDatabase(src_.get(), dst_.get(), same, error);
  }

  bool Copied(std::string* error) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!CheckSource(error) || !PrepareDestination(error)) return false;
    // One snapshot of the source for the whole copy.
    ReadSnapshot snapshot(src_.get());
    if (!snapshot.Begin(error)) return false;
    int64_t total = 0, last_id = 0, last_us = 0;
    if (!Scalar(src_.get(), "SELECT COUNT(*) FROM reports", &total, error) ||
        !Scalar(src_.get(), "SELECT COALESCE(MAX(id), 0) FROM reports", &last_id, error) ||
        !Scalar(src_.get(), "SELECT COALESCE(MAX(received_us), 0) FROM reports", &last_us, error)) {
      return false;
    }
    Say("copying " + std::to_string(total) + " reports (ids up to " + std::to_string(last_id) + ", received up to " +
        FormatIsoMillis(last_us) + ") and their aggregates, from a snapshot of " + from_);
    std::vector<Tally> copied;
    for (const Table& t : Tables()) {
      Tally tally;
      if (!CopyTable(t, t0, total, &tally, error)) return false;
      copied.push_back(tally);
    }
    if (!FinishDestination(error)) return false;
    std::string ignored;
    snapshot.Commit(&ignored);
    // Read back: every table of the destination against what was read from the source.
    size_t k = 0;
    for (const Table& t : Tables()) {
      Tally again;
      if (!TallyTable(dst_.get(), t, &again, error)) return false;
      if (!(again == copied[k])) {
        *error = std::string("the destination's ") + t.name + " differs from the source's after the copy (" +
                 std::to_string(again.rows) + " rows against " + std::to_string(copied[k].rows) + ")";
        return false;
      }
      ++k;
    }
    char line[200];
    std::snprintf(line, sizeof line, "done in %.0f s: %lld reports, %lld aggregate rows, %lld sketches; counts and checksums equal",
                  Seconds(t0), static_cast<long long>(copied[0].rows),
                  static_cast<long long>(copied[1].rows + copied[2].rows), static_cast<long long>(copied[3].rows));
    Say(line);
    return true;
  }

  bool CheckSource(std::string* error) {
    bool has_meta = false;
    if (!TableExists(src_.get(), "palvex_meta", &has_meta, error)) return false;
    int64_t version = 0;
    bool found = false;
    if (has_meta && !ReadMeta(src_.get(), kMetaSchemaVersion, &version, &found, error)) return false;
    if (!found || version != kSchemaVersion) {
      *error = found ? "the source has schema version " + std::to_string(version) + "; this program copies version " +
                           std::to_string(kSchemaVersion)
                     : "the source is not a store of this version (open it once with this palvex-server: it is "
                       "upgraded) or not a store at all";
      return false;
    }
    return true;
  }

  // The destination must hold no reports or aggregates (a store a server just created is
  // fine); --replace empties it first.
  bool PrepareDestination(std::string* error) {
    bool used = false;
    for (const char* table : {"reports", "agg_counts", "agg_errors", "agg_machines", "palvex_meta"}) {
      bool exists = false;
      if (!TableExists(dst_.get(), table, &exists, error)) return false;
      if (!exists || std::string(table) == "palvex_meta") continue;
      int64_t any = 0;
      if (!Scalar(dst_.get(), std::string("SELECT COUNT(*) FROM (SELECT 1 FROM ") + table + " LIMIT 1) t", &any, error)) {
        return false;
      }
      used = used || any > 0;
    }
    bool copying = false;
    int64_t ignored = 0;
    bool has_meta = false;
    if (!TableExists(dst_.get(), "palvex_meta", &has_meta, error)) return false;
    if (has_meta && !ReadMeta(dst_.get(), kMetaCopyInProgress, &ignored, &copying, error)) return false;
    if ((used || copying) && !replace_) {
      *error = "the destination " + to_ + " already holds reports" +
               std::string(copying ? " (from a copy that did not finish)" : "") +
               "; give --replace to empty it first";
      return false;
    }
    // A SQLite destination is synced at every commit already (ConnectSqliteSession).
    if (dst_->dialect() == Dialect::kSqlite && !dst_->Exec("PRAGMA journal_mode=WAL", error)) return false;
    WriteTransaction txn(dst_.get());
    if (!txn.Begin(error)) return false;
    bool ok = true;
    if (replace_) {
      for (const char* table : {"reports", "agg_counts", "agg_errors", "agg_machines", "palvex_meta"}) {
        ok = ok && dst_->Exec(std::string("DROP TABLE IF EXISTS ") + table, error);
      }
    }
    for (const std::string& sql : CurrentSchemaSql(dst_->dialect())) ok = ok && dst_->Exec(sql, error);
    return ok && dst_->Exec("DELETE FROM palvex_meta", error) &&
           WriteMeta(dst_.get(), kMetaCopyInProgress, 1, error) && txn.Commit(error);
  }

  bool CopyTable(const Table& t, std::chrono::steady_clock::time_point t0, int64_t total, Tally* tally,
                 std::string* error) {
    std::vector<Row> rows;
    Row after;
    int pages = 0;
    int64_t next_line = 1000000;
    WriteTransaction txn(dst_.get());
    for (;;) {
      if (!ReadPage(src_.get(), t, after, &rows, error)) return false;
      if (rows.empty()) break;
      if (pages % kPagesPerCommit == 0 && !txn.Begin(error)) return false;
      if (!WriteRows(dst_.get(), t, rows, error)) return false;
      for (const Row& r : rows) tally->Add(r);
      ++pages;
      if ((pages % kPagesPerCommit == 0 || rows.size() < static_cast<size_t>(kPageRows)) && !txn.Commit(error)) {
        return false;
      }
      after = rows.back();
      if (std::string(t.name) == "reports" && tally->rows >= next_line) {
        char line[160];
        std::snprintf(line, sizeof line, "reports: %lld of %lld (%.0f s)", static_cast<long long>(tally->rows),
                      static_cast<long long>(total), Seconds(t0));
        Say(line);
        next_line += 1000000;
      }
      if (rows.size() < static_cast<size_t>(kPageRows)) return true;
    }
    // The last page was full: its transaction may still be open.
    if (pages % kPagesPerCommit != 0) return txn.Commit(error);
    return true;
  }

  static bool TallyTable(SqlSession* db, const Table& t, Tally* tally, std::string* error) {
    std::vector<Row> rows;
    Row after;
    for (;;) {
      if (!ReadPage(db, t, after, &rows, error)) return false;
      for (const Row& r : rows) tally->Add(r);
      if (rows.size() < static_cast<size_t>(kPageRows)) return true;
      after = rows.back();
    }
  }

  // The source's metadata last, in one transaction that also ends "copy in progress";
  // PostgreSQL's id sequence moved past the copied ids.
  bool FinishDestination(std::string* error) {
    std::vector<std::pair<std::string, int64_t>> meta;
    if (!src_->Query("SELECT key, value FROM palvex_meta", {}, [&](const SqlRow& row) {
          meta.emplace_back(std::string(row.Text(0)), row.Int(1));
          return true;
        }, error)) {
      return false;
    }
    WriteTransaction txn(dst_.get());
    if (!txn.Begin(error)) return false;
    bool ok = dst_->Exec("DELETE FROM palvex_meta", error);
    for (const auto& [key, value] : meta) {
      if (key == kMetaOpenedAt || key == kMetaCopyInProgress) continue;
      ok = ok && WriteMeta(dst_.get(), key.c_str(), value, error);
    }
    if (dst_->dialect() == Dialect::kPostgres) {
      ok = ok && dst_->Exec(
                     "SELECT setval(pg_get_serial_sequence('reports', 'id'), GREATEST((SELECT MAX(id) FROM reports), 1))",
                     error);
    }
    return ok && txn.Commit(error);
  }

  std::string from_, to_;
  bool replace_;
  std::unique_ptr<SqlSession> src_, dst_;
};

}  // namespace

int RunCopyCommand(const std::vector<std::string>& args) {
  std::string from, to;
  bool replace = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--replace") {
      replace = true;
    } else if ((a == "--from" || a == "--to") && i + 1 < args.size()) {
      (a == "--from" ? from : to) = args[++i];
    } else if (a.rfind("--from=", 0) == 0 || a.rfind("--to=", 0) == 0) {
      (a[2] == 'f' ? from : to) = a.substr(a.find('=') + 1);
    } else {
      std::fprintf(stderr, "palvex-server: copy: unknown or incomplete argument '%s' "
                           "(usage: palvex-server copy --from STORE --to STORE [--replace])\n", a.c_str());
      return kUsageError;
    }
  }
  std::string error;
  StoreKind kind;
  std::string target;
  for (const std::string* address : {&from, &to}) {
    if (address->empty()) {
      std::fprintf(stderr, "palvex-server: copy: --from STORE and --to STORE are both needed\n");
      return kUsageError;
    }
    if (!ParseStoreAddress(*address, &kind, &target, &error)) {
      std::fprintf(stderr, "palvex-server: copy: %s\n", error.c_str());
      return kUsageError;
    }
  }
  // Same text, same store, reachable or not; other spellings are found once connected.
  Copy::Outcome outcome = from == to ? Copy::Outcome::kSameStore : Copy(from, to, replace).Run(&error);
  if (outcome == Copy::Outcome::kSameStore) {
    std::fprintf(stderr, "palvex-server: copy: --from and --to name the same store (%s); nothing was changed\n",
                 kind == StoreKind::kSqlite ? "the same file" : "the same database of the same server");
    return kUsageError;
  }
  if (outcome == Copy::Outcome::kNotDone) {
    std::fprintf(stderr, "palvex-server: copy failed: %s\n", error.c_str());
    return kFailed;
  }
  return 0;
}

}  // namespace palvex
