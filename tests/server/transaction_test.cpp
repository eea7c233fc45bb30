// The transaction guards over a SQLite file: what a guard keeps and what it gives back on
// each way out of its scope, a commit that fails, and a read snapshot's one moment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "server/store/sql_store.h"
#include "server/store/transaction.h"

namespace palvex {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/palvex-transaction-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string path = dir_ + "/t.db";
    std::string error;
    db_ = ConnectSqliteSession(path, false, &error);
    ASSERT_NE(db_, nullptr) << error;
    // A reader beside the writer, as the server has.
    ASSERT_TRUE(db_->Exec("PRAGMA journal_mode=WAL", &error)) << error;
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys=ON", &error)) << error;
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY)", &error)) << error;
    ASSERT_TRUE(db_->Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)", &error)) << error;
    ASSERT_TRUE(db_->Exec("CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)",
                          &error))
        << error;
    other_ = ConnectSqliteSession(path, true, &error);
    ASSERT_NE(other_, nullptr) << error;
  }
  void TearDown() override {
    db_.reset();
    other_.reset();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // Rows of `table` as a connection sees them (-1: the query failed).
  static int64_t Count(SqlSession* db, const std::string& table) {
    int64_t n = -1;
    std::string error;
    if (!db->Query("SELECT COUNT(*) FROM " + table, {}, [&](const SqlRow& row) {
          n = row.Int(0);
          return false;
        }, &error)) {
      ADD_FAILURE() << error;
    }
    return n;
  }

  std::string dir_;
  std::unique_ptr<SqlSession> db_, other_;
};

enum class Way { kCommit, kEarlyReturn, kFailedStatement, kThrow };

// A row written in a guard's transaction, which then ends the way given.
bool WriteRow(SqlSession* db, Way way, std::string* error) {
  WriteTransaction txn(db);
  if (!txn.Begin(error)) return false;
  if (!db->Exec("INSERT INTO t (k) VALUES (1)", error)) return false;
  if (way == Way::kEarlyReturn) return false;
  if (way == Way::kFailedStatement && !db->Exec("INSERT INTO t (k) VALUES (1)", error)) return false;
  if (way == Way::kThrow) throw std::runtime_error("thrown inside the transaction");
  return txn.Commit(error);
}

TEST_F(TransactionTest, OnlyAnExplicitCommitKeepsTheWrite) {
  const struct {
    const char* name;
    Way way;
    bool kept;
  } kCases[] = {
      {"commit", Way::kCommit, true},
      {"early return", Way::kEarlyReturn, false},
      {"failed statement", Way::kFailedStatement, false},
      {"exception", Way::kThrow, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(db_->Exec("DELETE FROM t", &error)) << error;
    bool ok = false;
    try {
      ok = WriteRow(db_.get(), c.way, &error);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ok, c.kept) << error;
    EXPECT_EQ(Count(other_.get(), "t"), c.kept ? 1 : 0);
    // Nothing left open on the connection: a new write transaction begins on it.
    EXPECT_TRUE(InTransaction(db_.get(), &error, [] { return true; })) << error;
  }
}

TEST_F(TransactionTest, FailedCommitSaysWhyAndRollsBack) {
  std::string error;
  WriteTransaction txn(db_.get());
  ASSERT_TRUE(txn.Begin(&error)) << error;
  // A deferred foreign key is checked at COMMIT, which then fails and (in SQLite) leaves
  // the transaction open.
  ASSERT_TRUE(db_->Exec("INSERT INTO child (p) VALUES (7)", &error)) << error;
  EXPECT_FALSE(txn.Commit(&error));
  EXPECT_NE(error.find("FOREIGN KEY"), std::string::npos) << error;
  EXPECT_FALSE(txn.open());
  EXPECT_EQ(Count(db_.get(), "child"), 0);
  // The guard may begin again on the same connection: the failed one is over.
  error.clear();
  ASSERT_TRUE(txn.Begin(&error)) << error;
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (id) VALUES (7)", &error)) << error;
  ASSERT_TRUE(db_->Exec("INSERT INTO child (p) VALUES (7)", &error)) << error;
  EXPECT_TRUE(txn.Commit(&error)) << error;
  EXPECT_EQ(Count(other_.get(), "child"), 1);
}

TEST_F(TransactionTest, ReadSnapshotSeesOneMoment) {
  std::string error;
  ReadSnapshot snapshot(other_.get());
  ASSERT_TRUE(snapshot.Begin(&error)) << error;
  EXPECT_EQ(Count(other_.get(), "t"), 0);
  ASSERT_TRUE(WriteRow(db_.get(), Way::kCommit, &error)) << error;
  EXPECT_EQ(Count(other_.get(), "t"), 0);  // the writer's commit is after the snapshot
  ASSERT_TRUE(snapshot.Commit(&error)) << error;
  EXPECT_EQ(Count(other_.get(), "t"), 1);
}

}  // namespace
}  // namespace palvex
