// Memory of the report queue.
//
// The library is built without C++ exceptions (their runtime is two thirds of the x86
// DLL), so a failed allocation cannot throw out of std::deque. Instead this allocator
// jumps back to the point QueueReport armed just before it appends (AppendOrDrop), which
// then drops the record. That leaves the queue as it was: for push_back at the back,
// std::deque obtains every block it needs before it changes anything (the same property
// that gives push_back its strong guarantee when allocation throws), and the records are
// plain values with nothing to destroy.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <deque>

#include "report/stat_record.h"

// The heap call behind the allocator; tests replace it to make an allocation fail.
extern void* (*g_queueHeapAlloc)(size_t bytes);

template <typename T>
class QueueAllocator {
 public:
  using value_type = T;
  explicit QueueAllocator(void** jump) : jump_(jump) {}
  template <typename U>
  QueueAllocator(const QueueAllocator<U>& other) : jump_(other.jump_) {}

  T* allocate(size_t n) {
    void* p = (n <= static_cast<size_t>(-1) / sizeof(T)) ? g_queueHeapAlloc(n * sizeof(T)) : nullptr;
    if (p == nullptr) {
      if (jump_[0] != nullptr) __builtin_longjmp(jump_, 1);  // back into AppendOrDrop
      // Outside an append the only allocation is the queue's first block, made when the
      // reporter is created at load time; without those few hundred bytes nothing works.
      abort();
    }
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { HeapFree(GetProcessHeap(), 0, p); }

  template <typename U>
  bool operator==(const QueueAllocator<U>& other) const { return jump_ == other.jump_; }
  template <typename U>
  bool operator!=(const QueueAllocator<U>& other) const { return jump_ != other.jump_; }

  // A __builtin_setjmp buffer of five words; word 0 (the frame) is null except while
  // AppendOrDrop appends.
  void** jump_;
};

using ReportQueue = std::deque<StatRecord, QueueAllocator<StatRecord>>;

// Appends record at the back of queue; false (queue unchanged) when memory ran out.
bool AppendOrDrop(ReportQueue& queue, const StatRecord& record, void** jump);
