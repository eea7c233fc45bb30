#include "server/store/sql_store.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "server/dcheck.h"
#include "server/store/aggregates.h"
#include "server/store/columns.h"
#include "server/store/maintenance.h"
#include "server/store/read_path.h"
#include "server/store/schema.h"
#include "server/store/transaction.h"

namespace palvex {
namespace {

// The probe's round trip at most (never more than the writer's own deadline).
constexpr int kProbeDeadlineMs = 1000;

}  // namespace

int64_t WallClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SqlStore::Open(std::string* error) {
  Close();
  refused_ = false;
  db_ = ConnectWriter(error);
  if (!db_) return false;
  SchemaResult result = Verify(db_.get(), error);
  if (result == SchemaResult::kReady) result = CheckSchemaVersion(db_.get(), error);
  if (result == SchemaResult::kReady && !Configure(db_.get(), error)) result = SchemaResult::kFailed;
  if (result == SchemaResult::kReady) {
    result = PrepareSchema(db_.get(), WallClockUs(), [](const std::string& line) {
      std::fprintf(stderr, "palvex-server: %s\n", line.c_str());
    }, error);
    // An upgrade's working memory (counts and sketches of millions of reports) goes back
    // to the system rather than staying with the process for its whole life.
    malloc_trim(0);
  }
  // A store that opens but cannot take a durable write (a file it may only read, a full
  // disk) is not open: a small commit proves it before anything is taken.
  if (result == SchemaResult::kReady) {
    // In a scope of its own: the guard ends before Close() below drops the connection.
    WriteTransaction txn(db_.get());
    if (txn.Begin(error)) {
      bool found = false;
      sketched_until_ = kTimeMin;
      if (WriteMeta(db_.get(), kMetaOpenedAt, WallClockUs(), error) &&
          ReadMeta(db_.get(), kMetaSketchedUntil, &sketched_until_, &found, error) && txn.Commit(error) &&
          Remember(error)) {
        if (!found) sketched_until_ = kTimeMin;
        db_->SetStatementDeadline(settings_.statement_timeout_ms);
        return true;
      }
      result = SchemaResult::kFailed;
    }
  }
  refused_ = result == SchemaResult::kRefused;
  Close();
  return false;
}

bool SqlStore::Commit(const std::vector<Report>& batch, std::string* error) {
  if (!db_) {
    *error = "store not open";
    return false;
  }
  if (batch.empty()) return true;
  SqlSession* db = db_.get();
  const Dialect d = db->dialect();
  AggregateDeltas deltas;
  for (const Report& r : batch) deltas.AddPending(r);
  if (d == Dialect::kPostgres && !HasLateReports(batch, sketched_until_)) {
    // Each statement costs PostgreSQL a round trip, and parsing and planning a statement
    // of a thousand values costs more than running it: under load, BEGIN, the reports,
    // two upserts and COMMIT took the writer three times the database's own work. So the
    // batch is one statement over arrays, the same text every time (parsed and planned
    // once), which is its own transaction: the reports' insert hands its ids to the
    // upserts through WITH clauses.
    SqlText sql(d);
    sql << "WITH ins AS (INSERT INTO reports (" << InsertColumnsSql() << ") SELECT * FROM ";
    AppendReportArrays(batch, &sql);
    sql << " RETURNING id), ids AS (SELECT min(id) AS lo, max(id) AS hi FROM ins)";
    deltas.AppendUpsertClauses(&sql);
    sql << " SELECT lo FROM ids";
    return sql.RunPrepared(db, error);
  }
  WriteTransaction txn(db);
  if (!txn.Begin(error)) {
    CommitFailed(error);
    return false;
  }
  // The reports, then what they add to the aggregates, in one transaction: a summary can
  // never see one without the other.
  int64_t min_id = INT64_MAX, max_id = INT64_MIN;
  static const std::string kInsertColumns = InsertColumnsSql();
  bool ok = ForEachStatementChunk(d, batch.size(), [&](size_t first, size_t n) {
    SqlText sql(d, n * kInsertedColumnCount, shapes_.Find(StatementShapes::kReports, n));
    sql << "INSERT INTO reports (" << kInsertColumns << ") VALUES ";
    for (size_t k = first; k < first + n; ++k) {
      if (k != first) sql << ",";
      AppendReportValues(batch[k], &sql);
    }
    if (d == Dialect::kSqlite) return sql.Run(db, error);
    sql << " RETURNING id";
    return sql.Run(db, [&](const SqlRow& row) {
      int64_t id = row.Int(0);
      min_id = std::min(min_id, id);
      max_id = std::max(max_id, id);
      return true;
    }, error);
  });
  if (ok && d == Dialect::kSqlite) {
    // The one writer holds the write lock, and SQLite gives a new row the largest id so
    // far plus one: the batch's ids are the ones up to the last row inserted, found
    // without RETURNING (which SQLite carries out through a temporary table of its own)
    // and without a statement of its own.
    max_id = db->LastInsertId();
    min_id = max_id - static_cast<int64_t>(batch.size()) + 1;
#if PALVEX_DCHECK_ON
    // Where checks are on (server/dcheck.h), one statement more proves it: the rows from
    // min_id up are the batch's, and no others.
    int64_t rows_from_min = static_cast<int64_t>(batch.size());  // as relied on, if not counted
    std::string count_error;
    SqlText count(d);
    count << "SELECT COUNT(*) FROM reports WHERE id >= ";
    count.Int(min_id).Run(db, [&](const SqlRow& row) { rows_from_min = row.Int(0); return true; }, &count_error);
    PALVEX_DCHECK(rows_from_min == static_cast<int64_t>(batch.size()));
#endif
  }
  if (ok) {
    ok = deltas.Upsert(db, min_id, max_id, &shapes_, error) && SketchLateReports(db, batch, sketched_until_, error) &&
         txn.Commit(error);
    // A file removed or replaced before or while the commit ran took the commit with it:
    // not stored, as far as anyone may be told. (Checked once, after the commit: a commit
    // into a file that is no longer the store's does no harm when it is answered so.)
    if (ok && !StillOurs(error)) return false;
  }
  if (!ok) {
    // Rolled back before the store looks at why (SQLite: the connection's last error).
    txn.Rollback();
    CommitFailed(error);
  }
  return ok;
}

namespace {

struct SqlUpkeepWork final : Store::UpkeepWork {
  SketchRead sketches;
};

}  // namespace

std::unique_ptr<Store::UpkeepWork> SqlStore::PrepareUpkeep(int64_t now_us, std::string* error) {
  // A connection of its own: the writer goes on committing while the step's reports are
  // read.
  std::unique_ptr<SqlSession> db = ConnectUpkeepReader(error);
  if (!db) return nullptr;
  auto work = std::make_unique<SqlUpkeepWork>();
  if (!ReadSketchStep(db.get(), now_us, kServingSketchStepUs, &work->sketches, error)) return nullptr;
  return work;
}

bool SqlStore::ApplyUpkeep(int64_t now_us, UpkeepWork* work, bool* more, std::string* error) {
  *more = false;
  if (!db_) return true;
  bool sketches_due = false, expiry_due = false;
  int64_t reached = 0;
  if (!WriteSketchStep(db_.get(), &static_cast<SqlUpkeepWork*>(work)->sketches, &sketches_due, &reached, error)) {
    return false;
  }
  // 0: another server holds the step; what it reached shows at the next look.
  if (reached != 0) sketched_until_ = reached;
  if (!AddPendingRows(db_.get(), now_us, error)) return false;
  if (settings_.keep_days && !ExpireStep(db_.get(), now_us, *settings_.keep_days, &expiry_due, error)) {
    return false;
  }
  *more = sketches_due || expiry_due;
  return true;
}

bool SqlStore::Maintain(int64_t now_us, bool* more, std::string* error) {
  *more = false;
  if (!db_) return true;
  SqlUpkeepWork work;
  return ReadSketchStep(db_.get(), now_us, kServingSketchStepUs, &work.sketches, error) &&
         ApplyUpkeep(now_us, &work, more, error);
}

bool SqlStore::Probe(std::string* error) {
  if (!db_) {
    *error = "store not open";
    return false;
  }
  // The files first: a removed or moved-away SQLite file still reads fine through the
  // descriptor the connection holds. Then one small read: on PostgreSQL a round trip
  // (a database that went away is noticed here, not at the next report), on SQLite a
  // page of the database through its WAL index.
  //
  // The round trip has a deadline of its own, shorter than a commit's: a database frozen
  // in place (its processes stopped, its kernel still taking the bytes) answers nothing,
  // and health must say so within about 2 s of it, not after --store-timeout. A probe
  // that runs out gives the connection up, as a commit would, and the store is reopened.
  // A database that works answers one row read by its key in milliseconds.
  if (!StillOurs(error)) return false;
  const int writer_ms = settings_.statement_timeout_ms;
  db_->SetStatementDeadline(writer_ms > 0 ? std::min(kProbeDeadlineMs, writer_ms) : kProbeDeadlineMs);
  bool found = false;
  int64_t opened_at = 0;
  const bool ok = ReadMeta(db_.get(), kMetaOpenedAt, &opened_at, &found, error);
  db_->SetStatementDeadline(writer_ms);
  return ok;
}

std::unique_ptr<StoreReader> SqlStore::OpenReader(std::string* error) {
  std::unique_ptr<SqlSession> session = ConnectReader(error);
  if (!session) return nullptr;
  return MakeSqlReader(std::move(session));
}

}  // namespace palvex
