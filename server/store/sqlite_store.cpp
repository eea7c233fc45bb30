// The embedded store: one SQLite file in WAL mode with synchronous=FULL, so that a
// committed transaction survives a crash or power loss.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "server/store/sql_text.h"
#include "server/store/store.h"

namespace palvex {
namespace {

const char kSchema[] =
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
    " oper_time INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reports_received ON reports (received_us);"
    "CREATE INDEX IF NOT EXISTS reports_game_received ON reports (game_id, received_us);";

constexpr int kColumns = 9;
// Reports per INSERT statement: a batch is stored with as few statements as it takes
// (one per kRowsPerInsert reports, then one per report left), all prepared once.
constexpr int kRowsPerInsert = 32;

// "INSERT ... VALUES (?,?,...), (?,?,...)" with `rows` rows of placeholders.
std::string InsertText(int rows) {
  std::string sql =
      "INSERT INTO reports (received_us, machine_id, game_id, source_id, oper_type, oper_id, "
      "result, error_code, oper_time) VALUES ";
  for (int r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < kColumns; ++c) sql += c ? ",?" : "?";
    sql += ")";
  }
  return sql;
}

std::string Message(sqlite3* db, const char* what) {
  std::string m = what;
  m += ": ";
  m += db ? sqlite3_errmsg(db) : "out of memory";
  return m;
}

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  *error = std::string("sqlite: ") + (msg ? msg : "error");
  sqlite3_free(msg);
  return false;
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  bool BindAll(const std::vector<int64_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (sqlite3_bind_int64(stmt_, static_cast<int>(i + 1), values[i]) != SQLITE_OK) return false;
    }
    return true;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteReader final : public StoreReader {
 public:
  explicit SqliteReader(sqlite3* db) : db_(db) {}
  ~SqliteReader() override { sqlite3_close_v2(db_); }

  bool ReadPage(const ReportFilter& filter, int64_t after_id, int limit,
                std::vector<StoredReport>* rows, std::string* error) override {
    WhereBuilder where(Placeholders::kSqlite);
    where.AddFilter(filter);
    Statement st(db_, ReadQueries::Page(&where, after_id, limit));
    if (!st.get() || !st.BindAll(where.values())) return Fail("read", error);
    rows->clear();
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      StoredReport r;
      sqlite3_stmt* s = st.get();
      r.id = sqlite3_column_int64(s, 0);
      r.report.received_us = sqlite3_column_int64(s, 1);
      if (sqlite3_column_type(s, 2) != SQLITE_NULL) {
        r.report.has_machine_id = true;
        const unsigned char* text = sqlite3_column_text(s, 2);
        r.report.machine_id.assign(text ? reinterpret_cast<const char*>(text) : "",
                                   static_cast<size_t>(sqlite3_column_bytes(s, 2)));
      }
      r.report.game_id = sqlite3_column_int(s, 3);
      r.report.source_id = sqlite3_column_int(s, 4);
      r.report.oper_type = sqlite3_column_int(s, 5);
      r.report.oper_id = sqlite3_column_int(s, 6);
      r.report.result = sqlite3_column_int(s, 7);
      r.report.error_code = sqlite3_column_int(s, 8);
      r.report.oper_time = sqlite3_column_int(s, 9);
      rows->push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return Fail("read", error);
    return true;
  }

  bool Summarize(const ReportFilter& filter, SummaryData* out, std::string* error) override {
    *out = SummaryData();
    // One read transaction, so that every figure describes the same rows.
    if (!Exec(db_, "BEGIN", error)) return false;
    bool ok = SummarizeIn(filter, out, error);
    std::string ignored;
    Exec(db_, "COMMIT", &ignored);
    return ok;
  }

 private:
  bool SummarizeIn(const ReportFilter& filter, SummaryData* out, std::string* error) {
    WhereBuilder where(Placeholders::kSqlite);
    where.AddFilter(filter);
    {
      Statement st(db_, ReadQueries::Totals(where));
      if (!st.get() || !st.BindAll(where.values()) || sqlite3_step(st.get()) != SQLITE_ROW)
        return Fail("summary", error);
      out->total = sqlite3_column_int64(st.get(), 0);
      out->distinct_machines = sqlite3_column_int64(st.get(), 1);
      if (sqlite3_column_type(st.get(), 2) != SQLITE_NULL) {
        out->first_us = sqlite3_column_int64(st.get(), 2);
        out->last_us = sqlite3_column_int64(st.get(), 3);
      }
    }
    out->bucket_us = SummaryBucketUs(out->first_us ? *out->last_us - *out->first_us : 0);
    {
      Statement st(db_, ReadQueries::Games(where));
      if (!st.get() || !st.BindAll(where.values())) return Fail("summary", error);
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out->games.push_back(sqlite3_column_int(st.get(), 0));
      if (rc != SQLITE_DONE) return Fail("summary", error);
    }
    {
      WhereBuilder w = where;
      Statement st(db_, ReadQueries::OverTime(&w, out->bucket_us));
      if (!st.get() || !st.BindAll(w.values())) return Fail("summary", error);
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        out->over_time.push_back({sqlite3_column_int(st.get(), 0), sqlite3_column_int64(st.get(), 1),
                                  sqlite3_column_int64(st.get(), 2)});
      }
      if (rc != SQLITE_DONE) return Fail("summary", error);
    }
    {
      Statement st(db_, ReadQueries::Outcome(where));
      if (!st.get() || !st.BindAll(where.values())) return Fail("summary", error);
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        out->outcome.push_back({sqlite3_column_int(st.get(), 0), sqlite3_column_int64(st.get(), 1),
                                sqlite3_column_int64(st.get(), 2)});
      }
      if (rc != SQLITE_DONE) return Fail("summary", error);
    }
    {
      Statement st(db_, ReadQueries::TopErrors(where));
      if (!st.get() || !st.BindAll(where.values())) return Fail("summary", error);
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        out->top_errors.push_back({sqlite3_column_int(st.get(), 0), sqlite3_column_int64(st.get(), 1)});
      }
      if (rc != SQLITE_DONE) return Fail("summary", error);
    }
    return true;
  }

  bool Fail(const char* what, std::string* error) {
    *error = Message(db_, what);
    return false;
  }

  sqlite3* db_;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}
  ~SqliteStore() override { Close(); }

  bool Open(std::string* error) override {
    Close();
    int rc = sqlite3_open_v2(path_.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      *error = Message(db_, ("cannot open " + path_).c_str());
      Close();
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    // journal_mode answers with the mode in effect; anything but "wal" is a failure.
    {
      Statement st(db_, "PRAGMA journal_mode=WAL");
      const unsigned char* mode = nullptr;
      if (st.get() && sqlite3_step(st.get()) == SQLITE_ROW) mode = sqlite3_column_text(st.get(), 0);
      if (!mode || std::strcmp(reinterpret_cast<const char*>(mode), "wal") != 0) {
        *error = Message(db_, ("cannot use WAL mode on " + path_).c_str());
        Close();
        return false;
      }
    }
    if (!Exec(db_, "PRAGMA synchronous=FULL", error) || !Exec(db_, kSchema, error)) {
      Close();
      return false;
    }
    // Prepared once per open: a commit then parses no SQL.
    const std::string insert_one = InsertText(1), insert_many = InsertText(kRowsPerInsert);
    if (sqlite3_prepare_v2(db_, insert_one.c_str(), -1, &insert_one_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, insert_many.c_str(), -1, &insert_many_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr) != SQLITE_OK) {
      *error = Message(db_, "prepare");
      Close();
      return false;
    }
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
      *error = "sqlite: " + path_ + " vanished after opening";
      Close();
      return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
  }

  void Close() override {
    for (sqlite3_stmt** st : {&insert_one_, &insert_many_, &begin_, &commit_}) {
      sqlite3_finalize(*st);  // null is fine
      *st = nullptr;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  bool Commit(const std::vector<Report>& batch, std::string* error) override {
    if (!db_) {
      *error = "sqlite: not open";
      return false;
    }
    // A file removed or replaced under us would take every later commit with it while
    // still reporting success: such a file no longer counts as our store.
    struct stat st;
    if (stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      *error = "sqlite: " + path_ + " was removed or replaced";
      return false;
    }
    if (!Step(begin_, "begin", error)) return false;
    size_t i = 0;
    for (; i + kRowsPerInsert <= batch.size(); i += kRowsPerInsert) {
      if (!Insert(insert_many_, &batch[i], kRowsPerInsert, error)) return false;
    }
    for (; i < batch.size(); ++i) {
      if (!Insert(insert_one_, &batch[i], 1, error)) return false;
    }
    if (!Step(commit_, "commit", error)) {
      Rollback();
      return false;
    }
    return true;
  }

  size_t MaxBatch() const override { return 4096; }

  std::unique_ptr<StoreReader> OpenReader(std::string* error) override {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      *error = Message(db, ("cannot open " + path_).c_str());
      sqlite3_close_v2(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return std::make_unique<SqliteReader>(db);
  }

  std::string Describe() const override { return "sqlite:" + path_; }

 private:
  // Runs a statement without result rows, then resets it (bindings cleared: no pointer
  // into a batch outlives the commit).
  bool Step(sqlite3_stmt* st, const char* what, std::string* error) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) *error = Message(db_, what);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
  }

  // Stores `rows` reports from `r` with `st` (a statement of that many rows).
  bool Insert(sqlite3_stmt* st, const Report* r, int rows, std::string* error) {
    for (int k = 0; k < rows; ++k, ++r) {
      int p = k * kColumns;
      sqlite3_bind_int64(st, p + 1, r->received_us);
      if (r->has_machine_id) {
        sqlite3_bind_text(st, p + 2, r->machine_id.data(), static_cast<int>(r->machine_id.size()),
                          SQLITE_STATIC);
      } else {
        sqlite3_bind_null(st, p + 2);
      }
      sqlite3_bind_int(st, p + 3, r->game_id);
      sqlite3_bind_int(st, p + 4, r->source_id);
      sqlite3_bind_int(st, p + 5, r->oper_type);
      sqlite3_bind_int(st, p + 6, r->oper_id);
      sqlite3_bind_int(st, p + 7, r->result);
      sqlite3_bind_int(st, p + 8, r->error_code);
      sqlite3_bind_int(st, p + 9, r->oper_time);
    }
    if (Step(st, "insert", error)) return true;
    Rollback();
    return false;
  }

  void Rollback() {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_one_ = nullptr;
  sqlite3_stmt* insert_many_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

std::unique_ptr<Store> MakeSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace palvex
