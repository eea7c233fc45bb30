#include "server/store/transaction.h"

#include <cassert>

namespace palvex {

Transaction::~Transaction() {
  // A rollback on the way out of an exception must not throw again (that would end the
  // program): it is best effort, like every rollback here.
  try {
    Rollback();
  } catch (...) {
  }
}

bool Transaction::Begin(std::string* error) {
  assert(!open_ && "a transaction begun inside another");
  open_ = db_->Exec(begin_, error);
  return open_;
}

bool Transaction::Commit(std::string* error) {
  assert(open_ && "a commit without a transaction");
  if (db_->Exec("COMMIT", error)) {
    open_ = false;
    return true;
  }
  Rollback();
  return false;
}

void Transaction::Rollback() {
  if (!open_) return;
  open_ = false;
  std::string ignored;
  db_->Exec("ROLLBACK", &ignored);
}

const char* WriteTransaction::BeginSql(Dialect dialect) {
  // SQLite: take the write lock at once, so that the transaction never has to upgrade a
  // read lock (which can fail with SQLITE_BUSY whatever the timeout).
  return dialect == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN";
}

const char* ReadSnapshot::BeginSql(Dialect dialect) {
  // SQLite's snapshot starts at the first read and lasts to the end of the transaction
  // (WAL); PostgreSQL's default isolation takes a new one for every statement.
  return dialect == Dialect::kSqlite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
}

bool ReadMeta(SqlSession* db, const char* key, int64_t* value, bool* found, std::string* error) {
  SqlText sql(db->dialect());
  sql << "SELECT value FROM palvex_meta WHERE key = ";
  sql.Text(key);
  *found = false;
  return sql.Run(db, [&](const SqlRow& row) {
    *value = row.Int(0);
    *found = true;
    return false;
  }, error);
}

bool WriteMeta(SqlSession* db, const char* key, int64_t value, std::string* error) {
  SqlText sql(db->dialect());
  sql << "INSERT INTO palvex_meta (key, value) VALUES (";
  sql.Text(key) << ", ";
  sql.Int(value) << ") ON CONFLICT (key) DO UPDATE SET value = excluded.value";
  return sql.Run(db, error);
}

bool DeleteMeta(SqlSession* db, const char* key, std::string* error) {
  SqlText sql(db->dialect());
  sql << "DELETE FROM palvex_meta WHERE key = ";
  sql.Text(key);
  return sql.Run(db, error);
}

}  // namespace palvex
