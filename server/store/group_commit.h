// Group commit: requests queue their report; one writer thread takes everything queued
// (up to the store's batch size), commits it in one transaction, and hands the batch to
// the syncer threads. A syncer makes every batch committed so far durable with one
// Store::Sync; the answers then go out in commit order. Nobody is told "stored" before a
// sync that began after its commit has returned, and every sync begun before that one
// has returned too.
//
// The syncs run beside the commits, not inside them: the writer never waits for the disk.
// Several syncs may be on their way at once (one per lane of the store), so a batch
// committed while one runs need not wait for it to end before its own begins.
//
// When the store fails (a commit or a sync), the failed batches and anything queued while
// it is down are told "not stored" at once; the writer reopens the store by itself every
// second, once every batch it committed before has been answered and no sync is running.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics.h"
#include "server/store/store.h"

namespace palvex {

class GroupCommitter {
 public:
  // Called once per submitted report, on the syncer thread: true when durably stored.
  using Done = std::function<void(bool stored)>;

  GroupCommitter(std::unique_ptr<Store> store, Metrics* metrics);
  ~GroupCommitter();
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // Opens the store once on the caller's thread (so that the first state is known at
  // start), then starts the writer. False, with nothing started, when the store refused to
  // be opened for good (Store::OpenRefused): OpenError() says why.
  bool Start();
  std::string OpenError() const { return last_error_; }
  void Submit(Report report, Done done);
  // Commits what is queued, then stops the writer; later submissions are refused.
  void Stop();
  bool Healthy() const { return metrics_->StoreUp(); }
  Store* store() { return store_.get(); }

 private:
  struct Pending {
    Report report;
    Done done;
  };
  void Run();
  // A syncer thread: syncs on `lane` what was committed, and answers what is due.
  void SyncAndAnswer(size_t lane);
  // Answers, in commit order, every batch at the front that is due (notify_mu_ held;
  // released while the answers run). One thread answers at a time.
  void AnswerDue(std::unique_lock<std::mutex>& lock);
  bool FrontDue() const;
  bool TryOpen();
  // One step of the store's upkeep (Store::Maintain), between batches.
  void Maintain();
  // Hands a batch's answers to the syncers: `committed` ones are answered once a sync that
  // began after this call has returned (and every sync begun before it); failed ones when
  // they reach the front.
  void Finish(std::vector<Done> done, bool committed);
  // Waits until every batch handed to the syncers has been answered and no sync is running
  // (before the store is closed or opened again: a sync never runs beside either).
  void WaitAnswered();
  // After a failed commit or sync: every handed batch answered, the store closed, and the
  // next open due at once.
  void CloseAfterFailure();

  std::unique_ptr<Store> store_;
  Metrics* metrics_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  bool open_ = false;
  std::chrono::steady_clock::time_point next_open_;
  std::string last_error_;
  std::chrono::steady_clock::time_point next_maintain_;
  std::string last_maintain_error_;
  std::thread writer_;

  struct Finished {
    std::vector<Done> done;
    bool committed;
    uint64_t seq;  // committed: this batch's number in commit order (1, 2, ...)
  };
  struct SyncRun {
    uint64_t covers;  // batches committed when it began
    bool done = false, ok = false;
  };
  std::mutex notify_mu_;
  std::condition_variable notify_cv_;      // syncers wait here for work
  std::condition_variable answered_cv_;    // the writer waits here in WaitAnswered
  std::deque<Finished> finished_;          // handed, not yet answered, in commit order
  std::deque<SyncRun> syncs_;              // begun, in order, until they and those before are done
  uint64_t committed_ = 0;                 // batches committed so far
  uint64_t claimed_ = 0;                   // ... of them covered by a sync begun
  uint64_t durable_ = 0;                   // ... covered by syncs that, with all begun before, succeeded
  uint64_t handed_ = 0, answered_ = 0;     // batches given to the syncers, and answered
  bool answering_ = false;
  bool writer_done_ = false;
  // Set when a sync failed: every batch not yet durable is then answered "not stored", and
  // no sync begins, until the writer has closed the store.
  std::atomic<bool> sync_failed_{false};
  std::vector<std::thread> syncers_;
};

}  // namespace palvex
