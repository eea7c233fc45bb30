// The group committer over a store whose commits may overlap (Store::CommitLanes): batches
// commit side by side on every lane, nobody is told "stored" before their commit, what is
// queued at a stop is still committed, and a lane whose connection died with the database
// connects again instead of failing batch after batch. A fake store whose commits wait at
// a gate the test opens.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics.h"
#include "server/store/group_commit.h"
#include "server/store/store.h"
#include "tests/server/gate.h"

namespace palvex {
namespace {

constexpr int kLanes = 3;

// The database behind the fake: a connection made before its last restart is dead, and so
// is a lane's made before the database last ended the lanes' connections alone.
struct FakeDatabase {
  Gate gate;  // every commit waits here
  std::atomic<int> restarts{0};
  std::atomic<int> lane_ends{0};
  std::atomic<int> lanes_opened{0};
  std::atomic<int> committed{0};  // reports
};

// A commit through a connection made at restart `made` (and, for a lane, after
// `lane_made` ends): fails once the connection is dead.
bool FakeCommit(FakeDatabase* db, int made, int lane_made, const std::vector<Report>& batch, std::string* error) {
  db->gate.Pass();
  if (made != db->restarts || lane_made != db->lane_ends) {
    *error = "fake: server closed the connection unexpectedly";
    return false;
  }
  db->committed += static_cast<int>(batch.size());
  return true;
}

class FakeLane final : public Store::Lane {
 public:
  FakeLane(FakeDatabase* db) : db_(db), made_(db->restarts), lane_made_(db->lane_ends) {}
  bool Commit(const std::vector<Report>& batch, std::string* error) override {
    return FakeCommit(db_, made_, lane_made_, batch, error);
  }

 private:
  FakeDatabase* db_;
  int made_, lane_made_;
};

class FakeLaneStore final : public Store {
 public:
  explicit FakeLaneStore(FakeDatabase* db) : db_(db) {}
  bool Open(std::string*) override {
    made_ = db_->restarts;
    return true;
  }
  void Close() override {}
  bool Commit(const std::vector<Report>& batch, std::string* error) override {
    return FakeCommit(db_, made_, db_->lane_ends, batch, error);
  }
  bool Maintain(int64_t, bool* more, std::string*) override {
    *more = false;
    return true;
  }
  size_t MaxBatch() const override { return 1000; }
  int CommitLanes() const override { return kLanes; }
  std::unique_ptr<Lane> OpenLane(int, std::string*) override {
    ++db_->lanes_opened;
    return std::make_unique<FakeLane>(db_);
  }
  std::unique_ptr<StoreReader> OpenReader(std::string* error) override {
    *error = "fake: no reads";
    return nullptr;
  }
  std::string Describe() const override { return "fake"; }

 private:
  FakeDatabase* db_;
  int made_ = 0;
};

// The answers of the reports submitted.
struct Answers {
  std::mutex mu;
  std::vector<int> stored, refused;  // report numbers
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return stored.size() + refused.size();
  }
};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    committer_ = std::make_unique<GroupCommitter>(std::make_unique<FakeLaneStore>(&db_), &metrics_);
    ASSERT_TRUE(committer_->Start());
  }
  void TearDown() override {
    db_.gate.Open();
    committer_->Stop();
  }
  void Submit(int number) {
    Report r;
    r.game_id = number;
    committer_->Submit(r, [this, number](bool stored) {
      std::lock_guard<std::mutex> lock(answers_.mu);
      (stored ? answers_.stored : answers_.refused).push_back(number);
    });
  }

  FakeDatabase db_;
  Metrics metrics_;
  Answers answers_;
  std::unique_ptr<GroupCommitter> committer_;
};

TEST_F(GroupCommitTest, BatchesCommitSideBySideOnEveryLane) {
  // One report at a time, each taken while the commits before it still wait: only a
  // committer that commits on every lane at once has them all in flight together.
  for (int i = 1; i <= kLanes; ++i) {
    Submit(i);
    ASSERT_TRUE(db_.gate.WaitForWaiting(i)) << "only " << db_.gate.most_waiting() << " commits ran at once";
  }
  EXPECT_EQ(db_.lanes_opened, kLanes - 1);
  // Two more wait in the queue; a stop still commits them.
  Submit(kLanes + 1);
  Submit(kLanes + 2);
  EXPECT_EQ(answers_.count(), 0u) << "told before the commit";
  std::thread stop([this] { committer_->Stop(); });
  db_.gate.Open();
  stop.join();
  EXPECT_EQ(answers_.stored.size(), static_cast<size_t>(kLanes + 2));
  EXPECT_TRUE(answers_.refused.empty());
  EXPECT_EQ(db_.committed, kLanes + 2);
}

// Connections that die: the database restarts (every connection, the writer's too), or it
// ends the lanes' connections alone (the writer's store stays open, so only the lanes'
// own failures can tell them to connect again).
struct DeathCase {
  const char* name;
  bool writer_too;
};
const DeathCase kDeaths[] = {{"database restarted", true}, {"lane connections ended", false}};

TEST_F(GroupCommitTest, LanesConnectAgainAfterTheirConnectionsDie) {
  db_.gate.Open();
  // Every lane gets a connection: reports sent 8 at a time keep them all busy.
  int sent = 0;
  for (int round = 0; round < 50 && db_.lanes_opened < kLanes - 1; ++round) {
    for (int k = 0; k < 8; ++k) Submit(++sent);
    ASSERT_TRUE(Eventually([&] { return answers_.count() == static_cast<size_t>(sent); }));
  }
  ASSERT_EQ(db_.lanes_opened, kLanes - 1) << "a lane never took a batch";
  ASSERT_TRUE(answers_.refused.empty());
  for (const DeathCase& c : kDeaths) {
    SCOPED_TRACE(c.name);
    const size_t refused_before = answers_.refused.size();
    ++(c.writer_too ? db_.restarts : db_.lane_ends);
    // Each thread fails at most the one batch it sends on its dead connection, and
    // commits again afterwards. One report at a time, so that every thread takes some.
    for (int i = 0; i < 60; ++i) {
      Submit(++sent);
      ASSERT_TRUE(Eventually([&] { return answers_.count() == static_cast<size_t>(sent); }));
      // A failed commit of the writer takes the store down until it reopens (at once
      // here); a report sent meanwhile would be refused without reaching a commit.
      ASSERT_TRUE(Eventually([&] { return committer_->Healthy(); }));
    }
    std::lock_guard<std::mutex> lock(answers_.mu);
    EXPECT_LE(answers_.refused.size() - refused_before, static_cast<size_t>(kLanes));
    ASSERT_FALSE(answers_.stored.empty());
    EXPECT_EQ(answers_.stored.back(), sent) << "the last report was not stored";
  }
}

}  // namespace
}  // namespace palvex
