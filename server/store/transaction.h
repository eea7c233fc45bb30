// Transactions, and the facts a store keeps about itself (palvex_meta), for everything
// that works over SqlSession: the stores, the schema and its upgrade, upkeep, copy and
// the read path.
//
// Every transaction is opened through one of two guards, and this file holds the only
// BEGIN, COMMIT and ROLLBACK texts of the server. A guard ends its transaction with an
// explicit Commit; every other way out of its scope (a failed statement's early return,
// an exception) rolls it back, so that no path leaves a connection inside a transaction
// that the next user of the connection would inherit (the writer's next batch, the
// next summary on a reader).
#pragma once
#include <cstdint>
#include <string>

#include "server/store/sql.h"

namespace palvex {

class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Opens the transaction. False with *error (nothing is open then). A guard may be
  // opened again once its transaction is over (a long copy commits every few pages).
  bool Begin(std::string* error);
  // Keeps what the transaction did. False with *error, and the transaction is rolled
  // back at once: SQLite keeps a transaction whose COMMIT failed (busy, a deferred
  // constraint) open, PostgreSQL has ended it; either way nothing of it is kept.
  bool Commit(std::string* error);
  // Ends the open transaction without its changes, now (nothing when none is open). Its
  // own failure is not reported: the error that led here is already set, and a
  // connection that cannot even roll back fails its next statement anyway.
  void Rollback();
  bool open() const { return open_; }

 protected:
  Transaction(SqlSession* db, const char* begin) : db_(db), begin_(begin) {}

 private:
  SqlSession* db_;
  const char* begin_;
  bool open_ = false;
};

// A transaction that writes.
class WriteTransaction : public Transaction {
 public:
  explicit WriteTransaction(SqlSession* db) : Transaction(db, BeginSql(db->dialect())) {}

 private:
  static const char* BeginSql(Dialect dialect);
};

// One snapshot for everything read in it (a summary's several queries, an upkeep step's
// largest id and its rows, a copy's source). It writes nothing: Commit and Rollback end
// it alike.
class ReadSnapshot : public Transaction {
 public:
  explicit ReadSnapshot(SqlSession* db) : Transaction(db, BeginSql(db->dialect())) {}

 private:
  static const char* BeginSql(Dialect dialect);
};

// Runs fn (returning false on failure, with *error set) inside a write transaction;
// rolls back when it fails.
template <typename Fn>
bool InTransaction(SqlSession* db, std::string* error, Fn fn) {
  WriteTransaction txn(db);
  return txn.Begin(error) && fn() && txn.Commit(error);
}

// palvex_meta keys.
constexpr const char kMetaSchemaVersion[] = "schema_version";
// Machine sketches cover every report received before this time (minute-aligned).
constexpr const char kMetaSketchedUntil[] = "sketched_until_us";
// Raw reports received before this time may have been deleted (--keep-days).
constexpr const char kMetaRawDeletedBefore[] = "raw_deleted_before_us";
// When a server last opened the store (its proof that the store takes writes).
constexpr const char kMetaOpenedAt[] = "opened_at_us";
// While palvex-server copy fills the store (it is refused until the copy is finished).
constexpr const char kMetaCopyInProgress[] = "copy_in_progress";
// While an upgrade builds the aggregates: every report with an id up to this is counted.
constexpr const char kMetaUpgradedThroughId[] = "upgraded_through_id";
// While the upgrade from version 2 builds the longer machine sketches: every level of
// SketchLevels() up to this one is built (kRaw: none yet), and SQLite's sketches have
// moved to their rowid table.
constexpr const char kMetaUpgradedThroughLevel[] = "upgraded_through_level";
// sketched_until_us when that upgrade began: the levels built so far end there.
constexpr const char kMetaUpgradedSketchedUntil[] = "upgraded_sketched_until_us";

// *found: whether the key is there; *value is left alone when it is not.
bool ReadMeta(SqlSession* db, const char* key, int64_t* value, bool* found, std::string* error);
bool WriteMeta(SqlSession* db, const char* key, int64_t value, std::string* error);
// Removes a key (an upgrade's resume point, in the transaction that records the new
// version).
bool DeleteMeta(SqlSession* db, const char* key, std::string* error);

}  // namespace palvex
