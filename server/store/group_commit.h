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
  bool Healthy() const { return metrics_->StoreUp(); }
  Store* store() { return store_.get(); }

 private:
  struct Pending {
    Report report;
    Done done;
  };
  void Run();
  void Notify();
  bool TryOpen(bool at_start);
  // On the writer, after a failed commit or probe: the store closed, health red, a reopen
  // due at once.
  void MarkDown(const std::string& error);
  // On the writer, with no batch for a second: Store::Probe, and MarkDown when it fails.
  void Probe();
  // The upkeep thread: prepares a step whenever one is due and none waits.
  void Upkeep();
  // On the writer, between batches: applies the prepared step, if any.
  void Maintain();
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
