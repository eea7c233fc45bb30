#include "server/store/group_commit.h"

#include <algorithm>
#include <cstdio>

#include "server/dcheck.h"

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

#if PALVEX_DCHECK_ON
// The mu_ this thread holds through a MuLock, if any. Per thread, so that a wait on a
// condition variable needs no care: it lets go of mu_ only while this thread sleeps in it,
// and holds it again before the thread runs anything that could ask.
thread_local const std::mutex* t_held_mu = nullptr;
#endif
}  // namespace

GroupCommitter::MuLock::MuLock(std::mutex& mu) : lock_(mu), outer_(nullptr) {
#if PALVEX_DCHECK_ON
  outer_ = t_held_mu;
  t_held_mu = &mu;
#endif
}

GroupCommitter::MuLock::~MuLock() {
#if PALVEX_DCHECK_ON
  t_held_mu = outer_;
#endif
}

bool GroupCommitter::HoldsMu() const {
#if PALVEX_DCHECK_ON
  return t_held_mu == &mu_;
#else
  return false;  // not known: only ever asked inside PALVEX_DCHECK
#endif
}

bool GroupCommitter::OnWriter() const { return writer_id_.load() == std::this_thread::get_id(); }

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
    MuLock lock(mu_);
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
    MuLock lock(mu_);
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
  PALVEX_DCHECK(!HoldsMu());
  PALVEX_DCHECK(at_start ? writer_id_.load() == std::thread::id() : OnWriter());
  std::string error;
  bool ok = store_->Open(&error);
  {
    MuLock lock(mu_);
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
  PALVEX_DCHECK(OnWriter());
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
      MuLock lock(mu_);
      for (;;) {
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        if (open_ && !upkeep_work_ && now >= next_maintain_) break;
        if (open_ && !upkeep_work_) {
          upkeep_cv_.wait_until(lock.get(), next_maintain_);
        } else {
          upkeep_cv_.wait_for(lock.get(), kMaintainEvery);  // a step waits for the writer, or the store is down
        }
      }
      // Nothing more is prepared until the writer has applied this step.
      next_maintain_ = std::chrono::steady_clock::time_point::max();
    }
    std::string error;
    std::unique_ptr<Store::UpkeepWork> work = store_->PrepareUpkeep(WallClockUs(), &error);
    MuLock lock(mu_);
    if (!work) {
      LogUpkeepFailure(error);
      next_maintain_ = std::chrono::steady_clock::now() + kMaintainAfterFailure;
      continue;
    }
    upkeep_work_ = std::move(work);
    cv_.notify_one();
  }
}

// Without the lock held, on the writer: after a good commit, or when a step waits and no
// report does.
void GroupCommitter::Maintain() {
  PALVEX_DCHECK(!HoldsMu());
  PALVEX_DCHECK(OnWriter());
  std::unique_ptr<Store::UpkeepWork> work;
  {
    MuLock lock(mu_);
    work = std::move(upkeep_work_);
  }
  if (!work) return;
  bool more = false;
  std::string error;
  const bool ok = store_->ApplyUpkeep(WallClockUs(), work.get(), &more, &error);
  {
    MuLock lock(mu_);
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
  PALVEX_DCHECK(HoldsMu());
  if (error == last_maintain_error_) return;
  std::fprintf(stderr, "palvex-server: store upkeep failed: %s\n", error.c_str());
  last_maintain_error_ = error;
}

// Called without the lock held, on the writer thread.
void GroupCommitter::MarkDown(const std::string& error) {
  PALVEX_DCHECK(!HoldsMu());
  PALVEX_DCHECK(OnWriter());
  store_->Close();
  metrics_->SetStoreUp(false);
  {
    MuLock lock(mu_);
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
  PALVEX_DCHECK(!HoldsMu());
  PALVEX_DCHECK(OnWriter());
  std::string error;
  if (store_->Probe(&error)) {
    MuLock lock(mu_);
    next_probe_ = std::chrono::steady_clock::now() + kProbeEvery;
    return;
  }
  std::fprintf(stderr, "palvex-server: store check failed: %s\n", error.c_str());
  MarkDown(error);
}

void GroupCommitter::Run() {
  writer_id_.store(std::this_thread::get_id());
  Batch batch;
  for (;;) {
    Step step;
    {
      MuLock lock(mu_);
      step = NextStep(lock);
      if (step == Step::kCommit) TakeBatch(lock, &batch);
    }
    switch (step) {
      case Step::kStop: return;
      case Step::kReopen: Reopen(); break;
      case Step::kRefuseQueued: RefuseQueued(); break;
      case Step::kMaintain: Maintain(); break;
      case Step::kProbe: Probe(); break;
      case Step::kCommit: CommitBatch(&batch); break;
    }
  }
}

// Queued reports come first, open or not: Stop commits everything queued before the writer
// ends, and the reports queued before the store failed are answered before anything else
// is done.
GroupCommitter::Step GroupCommitter::NextStep(MuLock& lock) {
  PALVEX_DCHECK(HoldsMu());
  PALVEX_DCHECK(OnWriter());
  for (;;) {
    if (!queue_.empty()) {
      if (open_) return Step::kCommit;
      // Reports queued before the store failed (MarkDown made a reopen due at once).
      // While stopping none is tried: they are refused, and the writer ends.
      return stopping_ ? Step::kRefuseQueued : Step::kReopen;
    }
    if (stopping_) return Step::kStop;
    const auto now = std::chrono::steady_clock::now();
    if (!open_) {
      if (now >= next_open_) return Step::kReopen;
    } else if (upkeep_work_) {
      return Step::kMaintain;
    } else if (now >= next_probe_) {
      return Step::kProbe;
    }
    WaitForWork(lock);
  }
}

// While the store is down no report comes (Submit refuses them), so the wait is for the
// next reopen; while it is open, for the next probe, unless a report or a step comes first.
void GroupCommitter::WaitForWork(MuLock& lock) {
  PALVEX_DCHECK(HoldsMu());
  cv_.wait_until(lock.get(), open_ ? next_probe_ : next_open_);
}

void GroupCommitter::TakeBatch(MuLock& /*lock*/, Batch* batch) {
  PALVEX_DCHECK(HoldsMu());
  PALVEX_DCHECK(OnWriter());
  size_t n = std::min(queue_.size(), store_->MaxBatch());
  // A commit proves what a probe would (StillOurs, a round trip): none is due while
  // batches come, so a probe never stands between two of them.
  next_probe_ = std::chrono::steady_clock::now() + kProbeEvery;
  batch->reports.clear();
  batch->done.clear();
  for (size_t i = 0; i < n; ++i) {
    batch->reports.push_back(std::move(queue_.front().report));
    batch->done.push_back(std::move(queue_.front().done));
    queue_.pop_front();
  }
}

// Nobody is told "stored" before the commit: the answers go out (Finish) only once it
// returned. Upkeep's step, if one is prepared, is applied between this batch and the next.
void GroupCommitter::CommitBatch(Batch* batch) {
  PALVEX_DCHECK(!HoldsMu());
  PALVEX_DCHECK(OnWriter());
  std::string error;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = store_->Commit(batch->reports, &error);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  metrics_->Commit(seconds, ok);
  if (!ok) {
    std::fprintf(stderr, "palvex-server: commit of %zu reports failed: %s\n", batch->reports.size(),
                 error.c_str());
    MarkDown(error);
  }
  Finish(std::move(batch->done), ok);
  batch->done = std::vector<Done>();
  if (ok) Maintain();
}

// A reopen that is due, or reports queued before the store failed. A store that stays
// down refuses them at once rather than keeping them waiting a second per attempt; one
// that opens commits them next.
void GroupCommitter::Reopen() {
  PALVEX_DCHECK(!HoldsMu());
  PALVEX_DCHECK(OnWriter());
  if (!TryOpen(false)) RefuseQueued();
}

// New reports are refused by Submit while the store is down; these are the ones queued
// before it went down.
void GroupCommitter::RefuseQueued() {
  PALVEX_DCHECK(!HoldsMu());
  PALVEX_DCHECK(OnWriter());
  std::vector<Done> refused;
  {
    MuLock lock(mu_);
    for (Pending& p : queue_) refused.push_back(std::move(p.done));
    queue_.clear();
  }
  Finish(std::move(refused), false);
}

}  // namespace palvex
