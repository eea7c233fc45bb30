// The writer's WAL-gathering VFS: what a writing connection commits through it reads back
// whole from an ordinary connection, whatever the shape of its writes to the WAL.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include "server/store/sqlite_wal_vfs.h"

namespace palvex {
namespace {

class WalGatheringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/palvex-wal-vfs-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/t.db";
    ASSERT_NE(WalGatheringVfs(), nullptr);
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              WalGatheringVfs()),
              SQLITE_OK);
    Exec(writer_, "PRAGMA journal_mode=WAL");
    Exec(writer_, "PRAGMA synchronous=FULL");
    Exec(writer_, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v BLOB)");
    Exec(writer_, "CREATE INDEX t_k ON t (k)");
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close_v2(reader_);
    sqlite3_close_v2(writer_);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  static void Exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
  }
  static std::string One(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  }
  // `rows` rows of `bytes`-byte blobs, k from `first`, in one transaction.
  void Insert(int first, int rows, int bytes) {
    Exec(writer_, "BEGIN IMMEDIATE");
    Exec(writer_, "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(first + rows - 1) + ") INSERT INTO t (k, v) SELECT i, randomblob(" +
                      std::to_string(bytes) + ") FROM n");
    Exec(writer_, "COMMIT");
  }

  std::string dir_, path_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
};

TEST_F(WalGatheringTest, CommitsOfEverySizeReadBackWhole) {
  // One page; a few pages; more frames than one write of the buffer carries (a commit
  // written in several pieces); then many small commits, each its own sync.
  Insert(0, 1, 10);
  Insert(1, 20, 500);
  Insert(21, 400, 1000);
  for (int i = 0; i < 50; ++i) Insert(421 + i, 1, 100);
  EXPECT_EQ(One(reader_, "SELECT count(*) || ',' || sum(k) FROM t"), "471,110685");
  EXPECT_EQ(One(reader_, "PRAGMA integrity_check"), "ok");
}

TEST_F(WalGatheringTest, PagesWrittenTwiceInOneTransactionAndCheckpointsKeepEveryRow) {
  // A page cache of a few pages spills a large transaction into the WAL before its
  // commit, and SQLite then rewrites frames it already wrote and reads pages back from
  // the WAL within the transaction: writes out of order, and reads of what was written.
  Exec(writer_, "PRAGMA cache_size=4");
  Exec(writer_, "BEGIN IMMEDIATE");
  for (int round = 0; round < 3; ++round) {
    Exec(writer_, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
                  "INSERT INTO t (k, v) SELECT " + std::to_string(round) + " * 1000 + i, randomblob(300) FROM n");
    Exec(writer_, "UPDATE t SET v = randomblob(200) WHERE k % 7 = " + std::to_string(round));
  }
  Exec(writer_, "COMMIT");
  EXPECT_EQ(One(reader_, "SELECT count(*) || ',' || sum(k) || ',' || sum(length(v) = 200) FROM t"),
            One(writer_, "SELECT count(*) || ',' || sum(k) || ',' || sum(length(v) = 200) FROM t"));
  EXPECT_EQ(One(reader_, "SELECT count(*) FROM t"), "900");
  // The writer's checkpoint reads the WAL back into the database file; the WAL starts
  // over, and the next commits write it from its beginning.
  EXPECT_EQ(One(writer_, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  Insert(5000, 100, 1000);
  EXPECT_EQ(One(reader_, "SELECT count(*) FROM t"), "1000");
  EXPECT_EQ(One(reader_, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace palvex
