// Group commit: requests queue their report; one writer thread takes everything queued
// (up to the store's batch size), commits it in one transaction, and hands the batch to a
// syncer thread. The syncer makes every batch committed so far durable with one
// Store::Sync, then tells every request of those batches whether it is stored. Nobody is
// told "stored" before the sync that follows its commit has returned.
//
// The sync runs beside the next commit, not inside it: the writer never waits for the
// disk, and one sync covers every batch committed while the previous one ran.
//
// When the store fails (a commit or a sync), the failed batches and anything queued while
// it is down are told "not stored" at once; the writer reopens the store by itself every
// second, once every batch it committed before has been answered.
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
  // The syncer thread: syncs what was committed, then answers.
  void SyncAndAnswer();
  bool TryOpen();
  // One step of the store's upkeep (Store::Maintain), between batches.
  void Maintain();
  // Hands a batch's answers to the syncer: `committed` ones are answered once a sync that
  // began after this call has returned; failed ones at once.
  void Finish(std::vector<Done> done, bool committed);
  // Waits until every batch handed to the syncer has been answered (before the store is
  // closed or opened again: a sync must never run while the writer does either).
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
  };
  std::mutex notify_mu_;
  std::condition_variable notify_cv_;      // the syncer waits here for batches
  std::condition_variable answered_cv_;    // the writer waits here in WaitAnswered
  std::deque<Finished> finished_;
  uint64_t handed_ = 0, answered_ = 0;     // batches given to the syncer, and answered
  bool writer_done_ = false;
  // Set by the syncer when a sync failed: every committed batch is then answered "not
  // stored" without another sync until the writer has closed the store.
  std::atomic<bool> sync_failed_{false};
  std::thread syncer_;
};

}  // namespace palvex
