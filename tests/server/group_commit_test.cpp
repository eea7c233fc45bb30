// The group committer over a scripted store: no request is answered "stored" before a
// sync that began after its batch's commit returned; the writer commits while a sync is
// on its way; a failed sync fails every batch it should have covered and the store is
// closed and opened again before anything more is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/metrics.h"
#include "server/store/group_commit.h"

namespace palvex {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the store and the answers did, stamped from one counter.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t tick = 0;
  std::map<int32_t, uint64_t> committed;  // oper_id -> when its commit returned
  struct SyncRun { uint64_t begin, end; bool ok; };
  std::vector<SyncRun> syncs;
  struct Answer { uint64_t at; bool stored; };
  std::map<int32_t, Answer> answers;  // oper_id -> its answer
  int opens = 0, closes = 0, commits = 0, syncs_started = 0;

  // Sync is held while `hold_sync` is set; the next `fail_syncs` syncs fail.
  bool hold_sync = false;
  int fail_syncs = 0;

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

class ScriptedStore final : public Store {
 public:
  explicit ScriptedStore(Log* log) : log_(log) {}
  bool Open(std::string*) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->opens;
    log_->cv.notify_all();
    return true;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->closes;
    log_->cv.notify_all();
  }
  bool Commit(const std::vector<Report>& batch, std::string*) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    uint64_t at = ++log_->tick;
    for (const Report& r : batch) log_->committed[r.oper_id] = at;
    ++log_->commits;
    log_->cv.notify_all();
    return true;
  }
  bool Sync(std::string* error) override {
    std::unique_lock<std::mutex> lock(log_->mu);
    uint64_t begin = ++log_->tick;
    ++log_->syncs_started;
    log_->cv.notify_all();
    log_->cv.wait(lock, [this] { return !log_->hold_sync; });
    bool ok = true;
    if (log_->fail_syncs > 0) {
      --log_->fail_syncs;
      ok = false;
      *error = "disk said no";
    }
    log_->syncs.push_back({begin, ++log_->tick, ok});
    log_->cv.notify_all();
    return ok;
  }
  bool Maintain(int64_t, bool* more, std::string*) override {
    *more = false;
    return true;
  }
  size_t MaxBatch() const override { return 8; }
  std::unique_ptr<StoreReader> OpenReader(std::string* error) override {
    *error = "no reads here";
    return nullptr;
  }
  std::string Describe() const override { return "scripted"; }

 private:
  Log* log_;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    committer_ = std::make_unique<GroupCommitter>(std::make_unique<ScriptedStore>(&log_), &metrics_);
    ASSERT_TRUE(committer_->Start());
  }
  void TearDown() override {
    Hold(false);
    committer_->Stop();
  }

  void Submit(int32_t oper_id) {
    Report r;
    r.oper_id = oper_id;
    committer_->Submit(r, [this, oper_id](bool stored) {
      std::lock_guard<std::mutex> lock(log_.mu);
      log_.answers[oper_id] = Log::Answer{++log_.tick, stored};
      log_.cv.notify_all();
    });
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(log_.mu);
    log_.hold_sync = hold;
    log_.cv.notify_all();
  }
  bool AllAnswered(int32_t first, int32_t end) {
    return log_.WaitFor([&] {
      for (int32_t id = first; id < end; ++id) {
        if (!log_.answers.count(id)) return false;
      }
      return true;
    });
  }

  // Every report answered "stored" was covered by a successful sync that began after its
  // commit returned and ended before the answer.
  void ExpectStoredOnlyAfterItsSync() {
    std::lock_guard<std::mutex> lock(log_.mu);
    for (const auto& [id, answer] : log_.answers) {
      if (!answer.stored) continue;
      auto committed = log_.committed.find(id);
      ASSERT_NE(committed, log_.committed.end()) << "report " << id << " stored without a commit";
      bool covered = false;
      for (const Log::SyncRun& s : log_.syncs) {
        covered = covered || (s.ok && s.begin > committed->second && s.end < answer.at);
      }
      EXPECT_TRUE(covered) << "report " << id << " answered before a sync covered its commit";
    }
  }

  Log log_;
  Metrics metrics_;
  std::unique_ptr<GroupCommitter> committer_;
};

TEST_F(GroupCommitTest, AnswersOnlyAfterASyncThatFollowsTheCommit) {
  for (int32_t id = 0; id < 400; ++id) {
    Submit(id);
    if (id % 7 == 0) std::this_thread::yield();
  }
  ASSERT_TRUE(AllAnswered(0, 400));
  ExpectStoredOnlyAfterItsSync();
  std::lock_guard<std::mutex> lock(log_.mu);
  for (const auto& [id, answer] : log_.answers) EXPECT_TRUE(answer.stored) << id;
}

TEST_F(GroupCommitTest, CommitsGoOnWhileASyncIsHeld) {
  Hold(true);
  Submit(1);
  ASSERT_TRUE(log_.WaitFor([&] { return log_.syncs_started == 1; }));
  // The disk is busy with the first batch; later ones are committed meanwhile, and
  // nobody is answered until a sync covers them.
  for (int32_t id = 2; id < 40; ++id) Submit(id);
  ASSERT_TRUE(log_.WaitFor([&] { return log_.committed.size() == 39; }));
  {
    std::lock_guard<std::mutex> lock(log_.mu);
    EXPECT_TRUE(log_.answers.empty());
  }
  Hold(false);
  ASSERT_TRUE(AllAnswered(1, 40));
  ExpectStoredOnlyAfterItsSync();
  std::lock_guard<std::mutex> lock(log_.mu);
  // One sync for the first batch, and the batches committed while it was held share the
  // next (what the writer committed after that one began may take a third).
  EXPECT_LE(log_.syncs.size(), 3u);
  for (const auto& [id, answer] : log_.answers) EXPECT_TRUE(answer.stored) << id;
}

TEST_F(GroupCommitTest, AFailedSyncFailsItsBatchesAndReopensTheStore) {
  {
    std::lock_guard<std::mutex> lock(log_.mu);
    log_.hold_sync = true;
    log_.fail_syncs = 1;
  }
  Submit(1);
  ASSERT_TRUE(log_.WaitFor([&] { return log_.syncs_started == 1; }));
  for (int32_t id = 2; id < 20; ++id) Submit(id);
  ASSERT_TRUE(log_.WaitFor([&] { return log_.committed.size() == 19; }));
  Hold(false);
  ASSERT_TRUE(AllAnswered(1, 20));
  {
    std::lock_guard<std::mutex> lock(log_.mu);
    // Batches committed while the failing sync ran were not covered by it, but a failed
    // sync may have dropped what it could not write: none of them is "stored".
    for (const auto& [id, answer] : log_.answers) EXPECT_FALSE(answer.stored) << id;
  }
  // The store is closed and opened again, then takes reports as before.
  ASSERT_TRUE(log_.WaitFor([&] { return log_.closes >= 1 && log_.opens >= 2; }));
  ASSERT_TRUE(log_.WaitFor([&] { return metrics_.StoreUp(); }));
  for (int32_t id = 100; id < 110; ++id) Submit(id);
  ASSERT_TRUE(AllAnswered(100, 110));
  ExpectStoredOnlyAfterItsSync();
  std::lock_guard<std::mutex> lock(log_.mu);
  for (int32_t id = 100; id < 110; ++id) EXPECT_TRUE(log_.answers[id].stored) << id;
}

TEST_F(GroupCommitTest, StopSyncsWhatWasCommittedBeforeClosing) {
  Hold(true);
  for (int32_t id = 0; id < 30; ++id) Submit(id);
  ASSERT_TRUE(log_.WaitFor([&] { return log_.syncs_started >= 1; }));
  std::thread stopper([this] { committer_->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(log_.mu);
    EXPECT_EQ(log_.closes, 0) << "closed while a sync was on its way";
  }
  Hold(false);
  stopper.join();
  ASSERT_TRUE(AllAnswered(0, 30));
  ExpectStoredOnlyAfterItsSync();
  std::lock_guard<std::mutex> lock(log_.mu);
  for (const auto& [id, answer] : log_.answers) EXPECT_TRUE(answer.stored) << id;
  EXPECT_EQ(log_.closes, 1);
}

}  // namespace
}  // namespace palvex
