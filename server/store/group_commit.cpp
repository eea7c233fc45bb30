#include "server/store/group_commit.h"

#include <cstdio>

namespace palvex {

namespace {
constexpr auto kReopenEvery = std::chrono::seconds(1);
// Upkeep is prepared this often while there is none due at once; when a step leaves more,
// the next one is prepared at once.
constexpr auto kMaintainEvery = std::chrono::seconds(1);
constexpr auto kMaintainAfterFailure = std::chrono::seconds(10);
// A store with no batch for this long is probed; a failure shows in health within this
// and the probe's own time (its statement deadline at worst, on PostgreSQL).
constexpr auto kProbeEvery = std::chrono::seconds(1);
}

GroupCommitter::GroupCommitter(std::unique_ptr<Store> store, Metrics* metrics)
    : store_(std::move(store)), metrics_(metrics) {}

GroupCommitter::~GroupCommitter() { Stop(); }

bool GroupCommitter::Start() {
  if (!TryOpen(true) && store_->OpenRefused()) return false;
  notifier_ = std::thread([this] { Notify(); });
  writer_ = std::thread([this] { Run(); });
  upkeep_ = std::thread([this] { Upkeep(); });
  return true;
}

void GroupCommitter::Submit(Report report, Done done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_ && open_) {
      queue_.push_back(Pending{std::move(report), std::move(done)});
      cv_.notify_one();
      return;
    }
  }
  // Store down (or shutting down): refused at once rather than kept waiting.
  done(false);
}

void GroupCommitter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  upkeep_cv_.notify_all();
  if (upkeep_.joinable()) upkeep_.join();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    writer_done_ = true;
  }
  notify_cv_.notify_all();
  if (notifier_.joinable()) notifier_.join();
  store_->Close();
  metrics_->SetStoreUp(false);
}

// Called without the lock held, on the writer (or, once, the starting) thread.
bool GroupCommitter::TryOpen(bool at_start) {
  std::string error;
  bool ok = store_->Open(&error);
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = ok;
    next_open_ = std::chrono::steady_clock::now() + kReopenEvery;
    next_probe_ = std::chrono::steady_clock::now() + kProbeEvery;
  }
  metrics_->SetStoreUp(ok);
  if (ok) {
    std::fprintf(stderr, "palvex-server: store open: %s\n", store_->Describe().c_str());
    last_error_.clear();
  } else if (at_start && store_->OpenRefused()) {
    last_error_ = error;  // the caller says it, and stops
  } else if (error != last_error_) {
    // A refusal once running (files found damaged, then changed, and damaged still) stops
    // nothing: the store stays down, and says why once.
    // Once per distinct error, not once a second.
    std::fprintf(stderr, "palvex-server: store unavailable (%s): %s; retrying every second\n",
                 store_->Describe().c_str(), error.c_str());
    last_error_ = error;
  }
  return ok;
}

void GroupCommitter::Finish(std::vector<Done> done, bool stored) {
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    finished_.push_back(Finished{std::move(done), stored});
  }
  notify_cv_.notify_one();
}

void GroupCommitter::Notify() {
  for (;;) {
    Finished f;
    {
      std::unique_lock<std::mutex> lock(notify_mu_);
      notify_cv_.wait(lock, [this] { return !finished_.empty() || writer_done_; });
      if (finished_.empty()) return;  // writer done and nothing left
      f = std::move(finished_.front());
      finished_.pop_front();
    }
    for (Done& d : f.done) d(f.stored);
  }
}

void GroupCommitter::Upkeep() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        if (open_ && !upkeep_work_ && now >= next_maintain_) break;
        if (open_ && !upkeep_work_) {
          upkeep_cv_.wait_until(lock, next_maintain_);
        } else {
          upkeep_cv_.wait_for(lock, kMaintainEvery);  // a step waits for the writer, or the store is down
        }
      }
      // Nothing more is prepared until the writer has applied this step.
      next_maintain_ = std::chrono::steady_clock::time_point::max();
    }
    std::string error;
    std::unique_ptr<Store::UpkeepWork> work = store_->PrepareUpkeep(WallClockUs(), &error);
    std::lock_guard<std::mutex> lock(mu_);
    if (!work) {
      LogUpkeepFailure(error);
      next_maintain_ = std::chrono::steady_clock::now() + kMaintainAfterFailure;
      continue;
    }
    upkeep_work_ = std::move(work);
    cv_.notify_one();
  }
}

void GroupCommitter::Maintain() {
  std::unique_ptr<Store::UpkeepWork> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work = std::move(upkeep_work_);
  }
  if (!work) return;
  bool more = false;
  std::string error;
  const bool ok = store_->ApplyUpkeep(WallClockUs(), work.get(), &more, &error);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ok) {
      next_maintain_ = std::chrono::steady_clock::now() + (more ? std::chrono::seconds(0) : kMaintainEvery);
      last_maintain_error_.clear();
    } else {
      LogUpkeepFailure(error);
      next_maintain_ = std::chrono::steady_clock::now() + kMaintainAfterFailure;
    }
  }
  upkeep_cv_.notify_one();
}

// Upkeep failing leaves reports stored and counted; a store that cannot write shows in the
// next commit. The error is logged once, not every time. Called with mu_ held.
void GroupCommitter::LogUpkeepFailure(const std::string& error) {
  if (error == last_maintain_error_) return;
  std::fprintf(stderr, "palvex-server: store upkeep failed: %s\n", error.c_str());
  last_maintain_error_ = error;
}

// Called without the lock held, on the writer thread.
void GroupCommitter::MarkDown(const std::string& error) {
  store_->Close();
  metrics_->SetStoreUp(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    // Try again at once: a store that reopens fine (a lost connection) costs one
    // batch; one that does not is retried every second.
    next_open_ = std::chrono::steady_clock::now();
  }
  last_error_ = error;
}

// Called without the lock held, on the writer thread. A probe fails only while the store
// is open, and the store is closed by it: logged once each time the store goes down, not
// once a second while it stays down (the reopens that fail say their own error once).
void GroupCommitter::Probe() {
  std::string error;
  if (store_->Probe(&error)) {
    std::lock_guard<std::mutex> lock(mu_);
    next_probe_ = std::chrono::steady_clock::now() + kProbeEvery;
    return;
  }
  std::fprintf(stderr, "palvex-server: store check failed: %s\n", error.c_str());
  MarkDown(error);
}

void GroupCommitter::Run() {
  std::vector<Report> batch;
  std::vector<Done> done;
  for (;;) {
    bool maintain = false, probe = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (!queue_.empty()) break;
        if (stopping_) return;
        if (!open_) {
          if (std::chrono::steady_clock::now() >= next_open_) break;
          cv_.wait_until(lock, next_open_);
        } else if (upkeep_work_) {
          maintain = true;
          break;
        } else if (std::chrono::steady_clock::now() >= next_probe_) {
          probe = true;
          break;
        } else {
          cv_.wait_until(lock, next_probe_);
        }
      }
    }
    if (maintain) {
      Maintain();
      continue;
    }
    if (probe) {
      Probe();
      continue;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty() && open_) continue;
      if (!open_) {
        // Reports queued before the store failed, or a reopen that is due.
        bool stopping = stopping_;
        if (!stopping) {
          lock.unlock();
          TryOpen(false);
          lock.lock();
        }
        if (!open_) {
          std::vector<Done> refused;
          for (Pending& p : queue_) refused.push_back(std::move(p.done));
          queue_.clear();
          lock.unlock();
          Finish(std::move(refused), false);
          if (stopping) return;
          continue;
        }
      }
      size_t n = std::min(queue_.size(), store_->MaxBatch());
      // A commit proves what a probe would (StillOurs, a round trip): none is due while
      // batches come, so a probe never stands between two of them.
      next_probe_ = std::chrono::steady_clock::now() + kProbeEvery;
      batch.clear();
      done.clear();
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front().report));
        done.push_back(std::move(queue_.front().done));
        queue_.pop_front();
      }
    }
    if (batch.empty()) continue;
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = store_->Commit(batch, &error);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    metrics_->Commit(seconds, ok);
    if (!ok) {
      std::fprintf(stderr, "palvex-server: commit of %zu reports failed: %s\n", batch.size(),
                   error.c_str());
      MarkDown(error);
    }
    Finish(std::move(done), ok);
    done = std::vector<Done>();
    if (ok) Maintain();
  }
}

}  // namespace palvex
