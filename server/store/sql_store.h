// What both stores do the same way, over their SqlSession: the schema (and its upgrade)
// on open, a batch's commit with its aggregates, upkeep between batches, and readers.
// A store adds how to connect (and, for SQLite, the check that its file is still there).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "server/store/schema.h"
#include "server/store/sql.h"
#include "server/store/store.h"

namespace palvex {

class SqlStore : public Store {
 public:
  explicit SqlStore(StoreSettings settings) : settings_(std::move(settings)) {}
  bool Open(std::string* error) override;
  void Close() override { db_.reset(); }
  bool OpenRefused() const override { return refused_; }
  bool Commit(const std::vector<Report>& batch, std::string* error) override;
  bool Maintain(int64_t now_us, bool* more, std::string* error) override;
  std::unique_ptr<UpkeepWork> PrepareUpkeep(int64_t now_us, std::string* error) override;
  bool ApplyUpkeep(int64_t now_us, UpkeepWork* work, bool* more, std::string* error) override;
  std::unique_ptr<StoreReader> OpenReader(std::string* error) override;
  // StillOurs, then a read through the writer's connection (under a deadline of its own,
  // at most the writer's).
  bool Probe(std::string* error) override;

 protected:
  // The writer's connection. Nothing is changed in the store until Configure.
  virtual std::unique_ptr<SqlSession> ConnectWriter(std::string* error) = 0;
  // The writer's settings (journal, sync), once the store's version is known to be ours.
  virtual bool Configure(SqlSession* db, std::string* error) = 0;
  // A connection for one admin request; never writes.
  virtual std::unique_ptr<SqlSession> ConnectReader(std::string* error) = 0;
  // A connection for one upkeep read (PrepareUpkeep); never writes.
  virtual std::unique_ptr<SqlSession> ConnectUpkeepReader(std::string* error) { return ConnectReader(error); }
  // Right after the writer connects, before anything is read for the schema: kRefused
  // (with *error) for a store that must not be served as it is (damaged).
  virtual SchemaResult Verify(SqlSession*, std::string*) { return SchemaResult::kReady; }
  // Once the store is open and proven writable: what StillOurs compares against.
  virtual bool Remember(std::string*) { return true; }
  // Checked after every commit, before anyone is told "stored":
  // false (with *error) when the store is no longer the one that was opened.
  virtual bool StillOurs(std::string*) { return true; }
  // A commit failed with *error: the store may say more about why (and remember it).
  virtual void CommitFailed(std::string*) {}
  // The writer's connection while the store is open, else null.
  SqlSession* writer() const { return db_.get(); }
  // From ConnectWriter, failing: retrying cannot mend (Store::OpenRefused).
  void RefuseOpen() { refused_ = true; }

 private:
  StoreSettings settings_;
  std::unique_ptr<SqlSession> db_;
  bool refused_ = false;
  // How far the machine sketches go, as last seen by this writer (kTimeMin: none yet).
  int64_t sketched_until_ = 0;
  // The texts of a batch's statements, made at the first commit of each size.
  StatementShapes shapes_;
};

// One connection to a store, without the schema work of Store::Open (for tools such as
// the copy command). SQLite: opened for reading only, or for writing (created if missing).
std::unique_ptr<SqlSession> ConnectSqliteSession(const std::string& path, bool read_only, std::string* error);
std::unique_ptr<SqlSession> ConnectPostgresSession(const std::string& uri, std::string* error);

}  // namespace palvex
