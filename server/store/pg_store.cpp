// The PostgreSQL store, for several server processes sharing one database. Every value
// is a bound parameter; the writer's connection commits with
// synchronous_commit on.
#include <libpq-fe.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <unordered_map>

#include "server/store/sql_store.h"
#include "server/store/transaction.h"

namespace palvex {
namespace {

constexpr size_t kMaxBatch = 1000;
constexpr int kReadDeadlineMs = 60000;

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


// Results arrive in binary (no text to parse, and blobs as they are, not in hex). The
// statements this program runs return integers, booleans, texts and blobs; sums are
// numeric in PostgreSQL, read here from its base-10000 digits.
constexpr unsigned kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kNumericOid = 1700;

uint64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

int64_t NumericToInt(const char* p, int len) {
  if (len < 8) return 0;
  const int ndigits = static_cast<int16_t>(BigEndian(p, 2)), weight = static_cast<int16_t>(BigEndian(p + 2, 2));
  const unsigned sign = static_cast<unsigned>(BigEndian(p + 4, 2));
  if (len < 8 + 2 * ndigits) return 0;
  int64_t value = 0;
  for (int i = 0; i < ndigits && i <= weight; ++i) value = value * 10000 + static_cast<int64_t>(BigEndian(p + 8 + 2 * i, 2));
  for (int i = ndigits; i <= weight; ++i) value *= 10000;  // trailing zero groups are not sent
  return sign == 0x4000 ? -value : value;
}

class PgRow final : public SqlRow {
 public:
  PgRow(PGresult* r, int row) : r_(r), row_(row) {}
  bool IsNull(int c) const override { return PQgetisnull(r_, row_, c) != 0; }
  int64_t Int(int c) const override {
    if (IsNull(c)) return 0;
    const char* v = PQgetvalue(r_, row_, c);
    const int len = PQgetlength(r_, row_, c);
    switch (PQftype(r_, c)) {
      case kInt8Oid: return len == 8 ? static_cast<int64_t>(BigEndian(v, 8)) : 0;
      case kInt4Oid: return len == 4 ? static_cast<int32_t>(BigEndian(v, 4)) : 0;
      case kInt2Oid: return len == 2 ? static_cast<int16_t>(BigEndian(v, 2)) : 0;
      case kBoolOid: return len == 1 && v[0] != 0;
      case kNumericOid: return NumericToInt(v, len);
      default: return 0;
    }
  }
  std::string_view Text(int c) const override {
    return std::string_view(PQgetvalue(r_, row_, c), static_cast<size_t>(PQgetlength(r_, row_, c)));
  }
  std::string_view Blob(int c) const override { return Text(c); }

 private:
  PGresult* r_;
  int row_;
};

class PgSession final : public SqlSession {
 public:
  explicit PgSession(PGconn* conn) : conn_(conn) {}
  ~PgSession() override { PQfinish(conn_); }
  Dialect dialect() const override { return Dialect::kPostgres; }
  void SetStatementDeadline(int ms) override { deadline_ms_ = ms; }
  // Idle, connected and answered everything: fit to serve another request.
  bool Reusable() const {
    return !abandoned_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  // The database closed the connection (its server restarted, the process serving it
  // ended), as opposed to a statement that failed or got no answer in time.
  bool Broken() const { return !abandoned_ && PQstatus(conn_) == CONNECTION_BAD; }

  bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
             std::string* error) override {
    return Execute(nullptr, sql, params, row, error);
  }

  // Through a cursor, kRowsPerFetch rows at a time: libpq holds a statement's whole result
  // in memory, and the reports of a minute under load (an upkeep step, a summary's minutes
  // not yet sketched) are millions of rows, hundreds of megabytes. A cursor lives in a
  // transaction; one is opened around it when the caller has none.
  bool QueryRows(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
                 std::string* error) override {
    if (abandoned_) return Abandoned(error);
    auto read = [&] {
      bool ok = Execute(nullptr, "DECLARE palvex_rows NO SCROLL CURSOR FOR " + sql, params, nullptr, error);
      for (bool more = ok; more;) {
        int got = 0;
        ok = Execute(nullptr, "FETCH FORWARD " + std::to_string(kRowsPerFetch) + " FROM palvex_rows", {},
                     [&](const SqlRow& r) {
                       ++got;
                       more = row(r);
                       return more;
                     }, error);
        more = ok && more && got == kRowsPerFetch;
      }
      return ok && Execute(nullptr, "CLOSE palvex_rows", {}, nullptr, error);
    };
    // In the caller's transaction a failure has aborted it: the caller rolls back.
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return read();
    return InTransaction(this, error, read);
  }

  bool QueryPrepared(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
                     std::string* error) override {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      // Prepared once per connection, under the name it keeps for the connection's life.
      const std::string name = "palvex_" + std::to_string(prepared_.size() + 1);
      if (abandoned_) return Abandoned(error);
      Result r = Await([&] { return PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr); },
                       error);
      if (!Succeeded(r, error)) return false;
      it = prepared_.emplace(sql, name).first;
    }
    return Execute(&it->second, sql, params, row, error);
  }

 private:
  bool Abandoned(std::string* error) {
    *error = "postgresql: connection given up after a statement got no answer";
    return false;
  }

  bool Succeeded(const Result& r, std::string* error) {
    if (abandoned_) return false;
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      *error = "postgresql: " + OneLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
      return false;
    }
    return true;
  }

  // Runs the statement prepared as *name, or (name null) `sql` as it stands.
  bool Execute(const std::string* name, const std::string& sql, const std::vector<SqlValue>& params,
               const RowFn& row, std::string* error) {
    if (abandoned_) return Abandoned(error);
    // Integers and texts go as text, blobs in binary: no escaping of anything.
    std::vector<std::string> text(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size()), formats(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      switch (v.kind) {
        case SqlValue::Kind::kNull: values[i] = nullptr; break;
        case SqlValue::Kind::kInt:
          text[i] = std::to_string(v.i);
          values[i] = text[i].c_str();
          break;
        case SqlValue::Kind::kText:
          text[i] = std::string(v.bytes);  // libpq wants it NUL-terminated
          values[i] = text[i].c_str();
          break;
        case SqlValue::Kind::kBlob:
          values[i] = v.bytes.data();
          lengths[i] = static_cast<int>(v.bytes.size());
          formats[i] = 1;
          break;
      }
    }
    const int n = static_cast<int>(params.size());
    Result r = Await([&] {
      return name ? PQsendQueryPrepared(conn_, name->c_str(), n, values.data(), lengths.data(), formats.data(), 1)
                  : PQsendQueryParams(conn_, sql.c_str(), n, nullptr, values.data(), lengths.data(), formats.data(), 1);
    }, error);
    if (!Succeeded(r, error)) return false;
    if (row) {
      for (int i = 0, rows = PQntuples(r.get()); i < rows; ++i) {
        if (!row(PgRow(r.get(), i))) break;
      }
    }
    return true;
  }

  // Sends one command (`send`: a PQsend* call) and returns its result. The answer is
  // awaited by polling the socket, up to the deadline when there is one: a stopped
  // database server takes the bytes (its kernel does) and never answers, and neither TCP
  // keepalives nor a user timeout notice that, only a deadline of our own does. The
  // connection is then given up: its state is unknown (a COMMIT may yet happen), so the
  // batch is answered 503 and the store reopened.
  //
  // The command is over only when the server says it is ready for the next one
  // (ReadyForQuery; PQgetResult returns null), not when its result arrives. A statement
  // outside a transaction block is a transaction of its own, and the server commits it
  // when it handles the Sync that follows the statement, after it has sent
  // CommandComplete: a server that dies in between (an immediate shutdown, a crash) has
  // sent a result that reads as success for a batch it never committed, and then the
  // error of the closed connection. So every result is taken, as it becomes ready and
  // under the same deadline, and an error after the first fails the command.
  template <typename Send>
  Result Await(const Send& send, std::string* error) {
    const bool timed = deadline_ms_ > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms_);
    if (PQsetnonblocking(conn_, 1) != 0 || !send()) return Result(nullptr);
    Result first, failed;
    for (;;) {
      int flushed = PQflush(conn_);  // 0: all sent; 1: more to send
      if (flushed < 0) return Result(nullptr);
      if (flushed == 0 && !PQisBusy(conn_)) {
        Result r(PQgetResult(conn_));
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r.get());
        if (!first) {
          first = std::move(r);
        } else if (!failed && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
          failed = std::move(r);
        }
        continue;
      }
      int wait_ms = -1;
      if (timed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          abandoned_ = true;
          // No flag named: the writer's deadline is --store-timeout, its probe's and the
          // readers' are their own.
          *error = "postgresql: no answer within " + std::to_string(deadline_ms_) + " ms; connection given up";
          return Result(nullptr);
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (flushed ? POLLOUT : 0)), 0};
      int ready = poll(&p, 1, wait_ms);
      if (ready < 0 && errno != EINTR) return Result(nullptr);
      if (ready > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(conn_)) return Result(nullptr);
    }
    return failed ? std::move(failed) : std::move(first);
  }

  static constexpr int kRowsPerFetch = 10000;

  PGconn* conn_;
  int deadline_ms_ = 0;
  bool abandoned_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name
};

std::unique_ptr<PgSession> ConnectPg(const std::string& uri, std::string* error);

// Read connections kept between admin requests: a new PostgreSQL connection costs a
// process on the server and an authentication exchange, several milliseconds each time.
// At most kIdleReaders wait; a connection in doubt is closed instead of kept.
class ReaderPool {
 public:
  static constexpr size_t kIdleReaders = 4;
  std::unique_ptr<PgSession> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<PgSession> s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }
  void Give(std::unique_ptr<PgSession> s) {
    if (!s->Reusable()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kIdleReaders) idle_.push_back(std::move(s));
  }
  // Every connection kept, closed: one found dead says the database restarted, and the
  // others, made before it did, are dead as well.
  void Clear() {
    std::vector<std::unique_ptr<PgSession>> dead;
    std::lock_guard<std::mutex> lock(mu_);
    dead.swap(idle_);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<PgSession>> idle_;
};

// A connection lent to one reader, kept or new; it goes back to the pool afterwards.
//
// A kept connection learns that the database restarted (or ended the process serving it)
// only when it is next used: its first statement fails. That statement, having changed
// nothing, is run again once on a new connection rather than failing the request, and
// the pool's other connections, as old as this one, are closed.
class LentSession final : public SqlSession {
 public:
  using Reconnect = std::function<std::unique_ptr<PgSession>(std::string* error)>;
  LentSession(std::unique_ptr<PgSession> s, bool kept, std::shared_ptr<ReaderPool> pool, Reconnect reconnect)
      : s_(std::move(s)), kept_(kept), pool_(std::move(pool)), reconnect_(std::move(reconnect)) {}
  ~LentSession() override { pool_->Give(std::move(s_)); }
  Dialect dialect() const override { return Dialect::kPostgres; }
  bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
             std::string* error) override {
    return Run(row, error, [&](const RowFn& r) { return s_->Query(sql, params, r, error); });
  }
  bool QueryRows(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
                 std::string* error) override {
    return Run(row, error, [&](const RowFn& r) { return s_->QueryRows(sql, params, r, error); });
  }
  void SetStatementDeadline(int ms) override {
    deadline_ms_ = ms;
    s_->SetStatementDeadline(ms);
  }

 private:
  // `query` with `row` (or a wrapper of it), run again on a new connection when it was
  // the first statement on a kept connection, the connection turned out closed, and no
  // row reached the caller.
  template <typename Query>
  bool Run(const RowFn& row, std::string* error, const Query& query) {
    const bool retry = kept_;
    kept_ = false;
    if (!retry) return query(row);
    bool delivered = false;
    RowFn counted;
    if (row) {
      counted = [&](const SqlRow& r) {
        delivered = true;
        return row(r);
      };
    }
    if (query(counted)) return true;
    if (delivered || !s_->Broken()) return false;
    pool_->Clear();
    std::unique_ptr<PgSession> fresh = reconnect_(error);
    if (!fresh) return false;
    s_ = std::move(fresh);
    if (deadline_ms_ >= 0) s_->SetStatementDeadline(deadline_ms_);
    error->clear();
    return query(row);
  }

  std::unique_ptr<PgSession> s_;
  bool kept_;  // s_ came from the pool and has run no statement for this reader yet
  std::shared_ptr<ReaderPool> pool_;
  Reconnect reconnect_;
  int deadline_ms_ = -1;  // set by the reader, to carry over to a new connection
};

std::unique_ptr<SqlSession> Connect(const std::string& uri, std::string* error) { return ConnectPg(uri, error); }

std::unique_ptr<PgSession> ConnectPg(const std::string& uri, std::string* error) {
  // Defaults first, so that a value given in the URI wins: a connection attempt gives up
  // after 5 s, and a peer that vanished from the network is noticed within about 20 s
  // (keepalives; unacknowledged data for 10 s). QueryRows reads every row of its cursor:
  // planned for all of them, as the statement run plainly would be, not for the first
  // tenth (which favours plans that start fast).
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "options", "dbname", nullptr};
  const char* values[] = {"5", "1", "10", "3", "3", "10000", "-c cursor_tuple_fraction=1", uri.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = "postgresql: cannot connect: " + OneLine(conn ? PQerrorMessage(conn) : "out of memory");
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return std::make_unique<PgSession>(conn);
}

// A new connection for admin reads.
std::unique_ptr<PgSession> ConnectAdminReader(const std::string& uri, std::string* error) {
  std::unique_ptr<PgSession> db = ConnectPg(uri, error);
  if (!db) return nullptr;
  // An admin read's statements are small and many: parallel workers, started and
  // stopped for each of them, cost far more than they bring (an export page took 113 ms
  // with two workers, 1.2 ms without).
  if (!db->Exec("SET max_parallel_workers_per_gather = 0", error)) return nullptr;
  // An admin read never waits for a stopped database for ever either.
  db->SetStatementDeadline(kReadDeadlineMs);
  return db;
}

class PgStore final : public SqlStore {
 public:
  PgStore(std::string uri, StoreSettings settings) : SqlStore(std::move(settings)), uri_(std::move(uri)) {}
  ~PgStore() override { Close(); }

  size_t MaxBatch() const override { return kMaxBatch; }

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

 protected:
  std::unique_ptr<SqlSession> ConnectWriter(std::string* error) override { return Connect(uri_, error); }
  bool Configure(SqlSession* db, std::string* error) override {
    return db->Exec("SET synchronous_commit = on", error);
  }
  std::unique_ptr<SqlSession> ConnectReader(std::string* error) override {
    std::unique_ptr<PgSession> db = readers_->Take();
    const bool kept = db != nullptr;
    if (!db) {
      db = ConnectAdminReader(uri_, error);
      if (!db) return nullptr;
    }
    const std::string uri = uri_;  // the reader may outlive the store's own members
    return std::make_unique<LentSession>(std::move(db), kept, readers_,
                                         [uri](std::string* e) { return ConnectAdminReader(uri, e); });
  }
  // A new connection for every upkeep read, not one of the pool: a pooled connection
  // may have died with the database since it was last used, and it would then fail the
  // admin read it is lent to next.
  std::unique_ptr<SqlSession> ConnectUpkeepReader(std::string* error) override {
    std::unique_ptr<PgSession> db = ConnectPg(uri_, error);
    if (db) db->SetStatementDeadline(kReadDeadlineMs);
    return db;
  }

 private:
  std::string uri_;
  std::shared_ptr<ReaderPool> readers_ = std::make_shared<ReaderPool>();
};

}  // namespace

std::unique_ptr<SqlSession> ConnectPostgresSession(const std::string& uri, std::string* error) {
  return Connect(uri, error);
}

std::unique_ptr<Store> MakePostgresStore(const std::string& uri, const StoreSettings& settings) {
  return std::make_unique<PgStore>(uri, settings);
}

}  // namespace palvex
