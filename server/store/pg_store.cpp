// The PostgreSQL store, for several server processes sharing one database. Every value
// is a bound parameter (PQexecParams); a batch is one INSERT statement, which commits
// as one transaction with synchronous_commit on.
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "server/store/sql_text.h"
#include "server/store/store.h"

namespace palvex {
namespace {

// Serialises schema creation between server processes that start together.
const char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7061766578657201)";
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS reports ("
    " id BIGSERIAL PRIMARY KEY,"
    " received_us BIGINT NOT NULL,"
    " machine_id TEXT NULL,"
    " game_id INTEGER NOT NULL,"
    " source_id INTEGER NOT NULL,"
    " oper_type INTEGER NOT NULL,"
    " oper_id INTEGER NOT NULL,"
    " result INTEGER NOT NULL,"
    " error_code INTEGER NOT NULL,"
    " oper_time INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS reports_received ON reports (received_us)",
    "CREATE INDEX IF NOT EXISTS reports_game_received ON reports (game_id, received_us)",
};

constexpr int kColumns = 9;
constexpr size_t kMaxBatch = 1000;  // 9000 parameters, well under the protocol's 65535

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// libpq messages span lines and indent with tabs; logs want one line.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool space = c == '\n' || c == '\t' || c == ' ';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Notices ("relation already exists, skipping") are expected; they are not logged.
void IgnoreNotice(void*, const char*) {}

bool Ok(PGconn* conn, const Result& r, ExecStatusType want, const char* what, std::string* error) {
  if (r && PQresultStatus(r.get()) == want) return true;
  *error = std::string("postgresql: ") + what + ": " +
           OneLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
  return false;
}

PGconn* Connect(const std::string& uri, std::string* error) {
  // connect_timeout first, so that one given in the URI wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"5", uri.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = "postgresql: cannot connect: " + OneLine(conn ? PQerrorMessage(conn) : "out of memory");
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return conn;
}

// Runs `sql` with int64 parameters given as text.
Result Query(PGconn* conn, const std::string& sql, const std::vector<int64_t>& values) {
  std::vector<std::string> text;
  std::vector<const char*> ptrs;
  text.reserve(values.size());
  for (int64_t v : values) text.push_back(std::to_string(v));
  for (const std::string& t : text) ptrs.push_back(t.c_str());
  return Result(PQexecParams(conn, sql.c_str(), static_cast<int>(ptrs.size()), nullptr,
                             ptrs.data(), nullptr, nullptr, 0));
}

int64_t Int(PGresult* r, int row, int col) { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }
int32_t Int32(PGresult* r, int row, int col) {
  return static_cast<int32_t>(std::strtol(PQgetvalue(r, row, col), nullptr, 10));
}

class PgReader final : public StoreReader {
 public:
  explicit PgReader(PGconn* conn) : conn_(conn) {}
  ~PgReader() override { PQfinish(conn_); }

  bool ReadPage(const ReportFilter& filter, int64_t after_id, int limit,
                std::vector<StoredReport>* rows, std::string* error) override {
    WhereBuilder where(Placeholders::kPostgres);
    where.AddFilter(filter);
    std::string sql = ReadQueries::Page(&where, after_id, limit);
    Result r = Query(conn_, sql, where.values());
    if (!Ok(conn_, r, PGRES_TUPLES_OK, "read", error)) return false;
    rows->clear();
    PGresult* p = r.get();
    for (int i = 0, n = PQntuples(p); i < n; ++i) {
      StoredReport s;
      s.id = Int(p, i, 0);
      s.report.received_us = Int(p, i, 1);
      if (!PQgetisnull(p, i, 2)) {
        s.report.has_machine_id = true;
        s.report.machine_id.assign(PQgetvalue(p, i, 2), static_cast<size_t>(PQgetlength(p, i, 2)));
      }
      s.report.game_id = Int32(p, i, 3);
      s.report.source_id = Int32(p, i, 4);
      s.report.oper_type = Int32(p, i, 5);
      s.report.oper_id = Int32(p, i, 6);
      s.report.result = Int32(p, i, 7);
      s.report.error_code = Int32(p, i, 8);
      s.report.oper_time = Int32(p, i, 9);
      rows->push_back(std::move(s));
    }
    return true;
  }

  bool Summarize(const ReportFilter& filter, SummaryData* out, std::string* error) override {
    *out = SummaryData();
    // One snapshot for every figure.
    Result begin(PQexec(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    if (!Ok(conn_, begin, PGRES_COMMAND_OK, "summary", error)) return false;
    bool ok = SummarizeIn(filter, out, error);
    Result end(PQexec(conn_, "COMMIT"));
    return ok;
  }

 private:
  bool SummarizeIn(const ReportFilter& filter, SummaryData* out, std::string* error) {
    WhereBuilder where(Placeholders::kPostgres);
    where.AddFilter(filter);
    Result r = Query(conn_, ReadQueries::Totals(where), where.values());
    if (!Ok(conn_, r, PGRES_TUPLES_OK, "summary", error)) return false;
    out->total = Int(r.get(), 0, 0);
    out->distinct_machines = Int(r.get(), 0, 1);
    if (!PQgetisnull(r.get(), 0, 2)) {
      out->first_us = Int(r.get(), 0, 2);
      out->last_us = Int(r.get(), 0, 3);
    }
    out->bucket_us = SummaryBucketUs(out->first_us ? *out->last_us - *out->first_us : 0);

    r = Query(conn_, ReadQueries::Games(where), where.values());
    if (!Ok(conn_, r, PGRES_TUPLES_OK, "summary", error)) return false;
    for (int i = 0, n = PQntuples(r.get()); i < n; ++i) out->games.push_back(Int32(r.get(), i, 0));

    WhereBuilder w = where;
    std::string sql = ReadQueries::OverTime(&w, out->bucket_us);
    r = Query(conn_, sql, w.values());
    if (!Ok(conn_, r, PGRES_TUPLES_OK, "summary", error)) return false;
    for (int i = 0, n = PQntuples(r.get()); i < n; ++i) {
      out->over_time.push_back({Int32(r.get(), i, 0), Int(r.get(), i, 1), Int(r.get(), i, 2)});
    }

    r = Query(conn_, ReadQueries::Outcome(where), where.values());
    if (!Ok(conn_, r, PGRES_TUPLES_OK, "summary", error)) return false;
    for (int i = 0, n = PQntuples(r.get()); i < n; ++i) {
      out->outcome.push_back({Int32(r.get(), i, 0), Int(r.get(), i, 1), Int(r.get(), i, 2)});
    }

    r = Query(conn_, ReadQueries::TopErrors(where), where.values());
    if (!Ok(conn_, r, PGRES_TUPLES_OK, "summary", error)) return false;
    for (int i = 0, n = PQntuples(r.get()); i < n; ++i) {
      out->top_errors.push_back({Int32(r.get(), i, 0), Int(r.get(), i, 1)});
    }
    return true;
  }

  PGconn* conn_;
};

class PgStore final : public Store {
 public:
  explicit PgStore(std::string uri) : uri_(std::move(uri)) {}
  ~PgStore() override { Close(); }

  bool Open(std::string* error) override {
    Close();
    conn_ = Connect(uri_, error);
    if (!conn_) return false;
    bool ok = Run("SET synchronous_commit = on", error) && Run("BEGIN", error) &&
              Run(kSchemaLock, error, PGRES_TUPLES_OK);
    for (const char* sql : kSchema) ok = ok && Run(sql, error);
    ok = ok && Run("COMMIT", error);
    if (!ok) Close();
    return ok;
  }

  void Close() override {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

  bool Commit(const std::vector<Report>& batch, std::string* error) override {
    if (!conn_) {
      *error = "postgresql: not connected";
      return false;
    }
    if (batch.empty()) return true;
    // INSERT ... VALUES ($1..$9), ($10..$18), ...: placeholders only, one statement, one
    // transaction, committed when the answer arrives.
    std::string sql =
        "INSERT INTO reports (received_us, machine_id, game_id, source_id, oper_type, oper_id, "
        "result, error_code, oper_time) VALUES ";
    // The integers as text, 8 a row; the machine id points straight into the batch (NULL
    // when the report has none). `text` is reserved to its final size so the pointers
    // taken into it stay valid.
    constexpr int kIntColumns = kColumns - 1;
    std::vector<std::string> text;
    std::vector<const char*> values;
    text.reserve(batch.size() * kIntColumns);
    values.reserve(batch.size() * kColumns);
    int n = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      sql += i ? ",(" : "(";
      for (int c = 0; c < kColumns; ++c) {
        sql += c ? ",$" : "$";
        sql += std::to_string(++n);
      }
      sql += ')';
      const Report& r = batch[i];
      const int64_t ints[] = {r.received_us, r.game_id, r.source_id, r.oper_type,
                              r.oper_id, r.result, r.error_code, r.oper_time};
      static_assert(sizeof ints / sizeof ints[0] == kIntColumns, "one text per integer column");
      for (int c = 0; c < kIntColumns; ++c) {
        text.push_back(std::to_string(ints[c]));
        values.push_back(text.back().c_str());
        if (c == 0) values.push_back(r.has_machine_id ? r.machine_id.c_str() : nullptr);
      }
    }
    Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
    return Ok(conn_, r, PGRES_COMMAND_OK, "insert", error);
  }

  size_t MaxBatch() const override { return kMaxBatch; }

  std::unique_ptr<StoreReader> OpenReader(std::string* error) override {
    PGconn* conn = Connect(uri_, error);
    if (!conn) return nullptr;
    return std::make_unique<PgReader>(conn);
  }

  std::string Describe() const override {
    // Host and database only; never the password.
    PQconninfoOption* opts = PQconninfoParse(uri_.c_str(), nullptr);
    std::string host, db;
    for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
      if (!o->val) continue;
      if (std::string(o->keyword) == "host") host = o->val;
      if (std::string(o->keyword) == "dbname") db = o->val;
    }
    PQconninfoFree(opts);
    return "postgresql (host " + (host.empty() ? std::string("default") : host) + ", database " +
           (db.empty() ? std::string("default") : db) + ")";
  }

 private:
  bool Run(const char* sql, std::string* error, ExecStatusType want = PGRES_COMMAND_OK) {
    Result r(PQexec(conn_, sql));
    return Ok(conn_, r, want, "schema", error);
  }

  std::string uri_;
  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> MakePostgresStore(const std::string& uri) {
  return std::make_unique<PgStore>(uri);
}

}  // namespace palvex
