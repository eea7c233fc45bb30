// Group commit: requests queue their report; one writer thread takes everything queued
// (up to the store's batch size), commits it in one transaction, then tells every
// request of that batch whether it is stored. Nobody is told "stored" before the commit.
//
// When the store fails, the failed batch and anything queued while it is down are told
// "not stored" at once; the writer reopens the store by itself every second.
//
// A writer that has had no batch for a second probes the store (Store::Probe) on its own
// thread, the one its connection belongs to, and a failed probe counts as a failed
// commit: health is true without traffic too. Under traffic the commits are the probe.
//
// Upkeep (Store::PrepareUpkeep) reads on a thread of its own; the writer writes what it
// read (Store::ApplyUpkeep) between batches, so a step's long read never holds them up.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // Called once per submitted report, on the notifier thread, true when committed: it
  // should only hand the answer over (to the connection's thread).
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

 private:
  struct Pending {
    Report report;
    Done done;
  };
  // The reports of one commit and their answers, kept by the writer from batch to batch
  // (the reports' vector keeps its capacity).
  struct Batch {
    std::vector<Report> reports;
    std::vector<Done> done;
  };
  // What the writer does next. NextStep decides it under mu_, and Run does it, each by a
  // function of its own, without the lock.
  enum class Step {
    kStop,          // stopping, and nothing is queued
    kReopen,        // the store is down: a reopen is due, or reports wait for one
    kRefuseQueued,  // stopping with the store down: what is queued is told "not stored"
    kMaintain,      // upkeep has prepared a step
    kProbe,         // the store is open and has had no batch for a second
    kCommit,        // reports are queued and the store is open
  };
  // mu_, held for a scope. Debug builds note that this thread holds it, so that the
  // functions below that need it held, or not held, check so (HoldsMu).
  class MuLock {
   public:
    explicit MuLock(std::mutex& mu);
    ~MuLock();
    MuLock(const MuLock&) = delete;
    MuLock& operator=(const MuLock&) = delete;
    std::unique_lock<std::mutex>& get() { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
    const std::mutex* outer_;
  };
  // Debug builds only (see server/dcheck.h): whether the calling thread holds mu_ through
  // a MuLock, and whether it is the writer.
  bool HoldsMu() const;
  bool OnWriter() const;

  // The writer's loop: NextStep, then the step.
  void Run();
  // Under mu_, on the writer: the next step, waiting (WaitForWork) until one is due.
  Step NextStep(MuLock& lock);
  // Under mu_, on the writer, with nothing due: until a report, a prepared upkeep step or
  // Stop comes, or the next reopen (store down) or probe (store open) is due.
  void WaitForWork(MuLock& lock);
  // Under mu_, on the writer: up to the store's batch size from the head of the queue.
  void TakeBatch(MuLock& lock, Batch* batch);
  // On the writer, without mu_: the batch's transaction, then its answers.
  void CommitBatch(Batch* batch);
  // On the writer, without mu_: opens the store again; one that stays down refuses what
  // is queued.
  void Reopen();
  // On the writer, without mu_: everything queued is told "not stored" at once.
  void RefuseQueued();
  void Notify();
  // Without mu_, on the writer (or, at_start, on the thread starting it).
  bool TryOpen(bool at_start);
  // On the writer, after a failed commit or probe: the store closed, health red, a reopen
  // due at once.
  void MarkDown(const std::string& error);
  // On the writer, with no batch for a second: Store::Probe, and MarkDown when it fails.
  void Probe();
  // The upkeep thread: prepares a step whenever one is due and none waits.
  void Upkeep();
  // On the writer, without mu_, between batches: applies the prepared step, if any.
  void Maintain();
  // Under mu_.
  void LogUpkeepFailure(const std::string& error);
  // Hands a finished batch's answers to the notifier thread, so that the writer starts
  // the next commit while the answers go out. (The writer handing them over itself, one
  // post per ingest thread, was measured: as fast on SQLite, and about a quarter slower
  // on PostgreSQL, whose writer then waits longer for its next commit's answer.)
  void Finish(std::vector<Done> done, bool stored);

  std::unique_ptr<Store> store_;
  Metrics* metrics_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  bool open_ = false;
  std::chrono::steady_clock::time_point next_open_;
  // Under mu_: when the open store is probed, unless a batch comes first.
  std::chrono::steady_clock::time_point next_probe_;
  std::string last_error_;
  // Under mu_: when the next step is to be prepared, and the one prepared, waiting for
  // the writer.
  std::chrono::steady_clock::time_point next_maintain_;
  std::unique_ptr<Store::UpkeepWork> upkeep_work_;
  std::condition_variable upkeep_cv_;
  std::string last_maintain_error_;  // under mu_: the last upkeep failure logged
  std::thread writer_;
  // Set by the writer as it starts (writer_ itself is assigned while the writer may
  // already run): what OnWriter compares with.
  std::atomic<std::thread::id> writer_id_{};
  std::thread upkeep_;

  struct Finished {
    std::vector<Done> done;
    bool stored;
  };
  std::mutex notify_mu_;
  std::condition_variable notify_cv_;
  std::deque<Finished> finished_;
  bool writer_done_ = false;
  std::thread notifier_;
};

}  // namespace palvex
