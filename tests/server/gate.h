// Test helpers for threads held inside a fake store: a gate they wait at until the test
// opens it, and a bounded wait for a condition. Nothing here is timed: the bound only
// turns a fault into a failure instead of a hang.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace palvex {

// Only there so that a fault shows as a failure instead of a hang; nothing here is timed.
constexpr auto kHangGuard = std::chrono::seconds(30);

// Waits until `done()` holds, checking every millisecond up to the hang guard.
template <class Pred>
bool Eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds the threads that pass it until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    ++waiting_;
    if (waiting_ > most_waiting_) most_waiting_ = waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
    ++left_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` threads wait here at the same time.
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return waiting_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  int left() {
    std::lock_guard<std::mutex> lock(mu_);
    return left_;
  }
  int most_waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int waiting_ = 0;
  int left_ = 0;
  int most_waiting_ = 0;
};

}  // namespace palvex
