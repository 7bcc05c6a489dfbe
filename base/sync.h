// Concurrency building blocks used everywhere in the engine. Each is small and
// thread-safe unless noted; tasks are std::threads that someone joins. Each
// class's mu_ is a leaf lock: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/lifo_cond_var.h"
#include "base/thread_annotations.h"

namespace tervane {

// WaitGroup counts running tasks: Add before starting, Done when ending,
// Wait blocks until the count is zero. Thread-safe.
class WaitGroup {
 public:
  void Add(int n = 1) {
    MutexLock l(mu_);
    count_ += n;
    if (count_ <= 0) cv_.NotifyAll();
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock l(mu_);
    while (count_ > 0) cv_.Wait(mu_);
  }
  int Count() {
    MutexLock l(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  CondVar cv_;  // count_ reached zero
  int count_ TV_GUARDED_BY(mu_) = 0;
};

// Signal is closed once (Notify) and then stays closed; Wait blocks until it
// is. Notify more than once is harmless. Thread-safe.
class Signal {
 public:
  void Notify() {
    MutexLock l(mu_);
    notified_ = true;
    cv_.NotifyAll();
  }
  void Wait() {
    MutexLock l(mu_);
    while (!notified_) cv_.Wait(mu_);
  }
  // WaitFor returns true when the signal was notified within `d`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    MutexLock l(mu_);
    while (!notified_) {
      if (!cv_.WaitUntil(mu_, deadline)) return notified_;
    }
    return true;
  }
  bool IsNotified() {
    MutexLock l(mu_);
    return notified_;
  }

 private:
  Mutex mu_;
  CondVar cv_;  // notified_ became true
  bool notified_ TV_GUARDED_BY(mu_) = false;
};

// BoundedQueue is a multi-producer multi-consumer FIFO of fixed capacity.
// Put blocks while full; TryPut fails instead. Take blocks while empty and
// returns nullopt once the queue is closed and drained. Close wakes everyone;
// a Put after Close is refused (returns false) and the item is not taken.
//
// The optional writer count implements "closed when its last writer leaves":
// the creator registers writers with AddWriters and each writer calls
// RemoveWriter when it stops; at zero the queue closes.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // The put and take paths notify after releasing the lock, so the woken
  // thread does not wake only to block on the lock again.
  bool Put(T item) {
    {
      MutexLock l(mu_);
      while (!closed_ && items_.size() >= capacity_) not_full_.Wait(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      len_.store(items_.size(), std::memory_order_relaxed);
    }
    not_empty_.NotifyOne();
    return true;
  }

  // TryPut moves from `item` only on success; on failure it stays with the
  // caller.
  bool TryPut(T& item) {
    {
      MutexLock l(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      len_.store(items_.size(), std::memory_order_relaxed);
    }
    not_empty_.NotifyOne();
    return true;
  }

  // TryPutQuiet is TryPut that wakes nobody: for a producer that knows a
  // consumer is awake and polling (MaybeNonEmpty, TryTake), and calls
  // WakeOne itself when it finds none is.
  bool TryPutQuiet(T& item) {
    MutexLock l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    len_.store(items_.size(), std::memory_order_relaxed);
    return true;
  }
  void WakeOne() { not_empty_.NotifyOne(); }
  // MaybeNonEmpty reads the length without the lock: a hint for pollers,
  // which then TryTake.
  bool MaybeNonEmpty() const { return len_.load(std::memory_order_relaxed) != 0; }

  std::optional<T> Take() {
    std::optional<T> out;
    {
      MutexLock l(mu_);
      while (!closed_ && items_.empty()) not_empty_.Wait(mu_);
      out = PopLocked();
    }
    if (out) not_full_.NotifyOne();
    return out;
  }

  std::optional<T> TryTake() {
    std::optional<T> out;
    {
      MutexLock l(mu_);
      out = PopLocked();
    }
    if (out) not_full_.NotifyOne();
    return out;
  }

  void Close() {
    MutexLock l(mu_);
    closed_ = true;
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }

  void AddWriters(int n) {
    MutexLock l(mu_);
    writers_ += n;
  }
  void RemoveWriter() {
    bool close_now;
    {
      MutexLock l(mu_);
      close_now = --writers_ == 0;
    }
    if (close_now) Close();
  }

  size_t Len() {
    MutexLock l(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  bool IsClosed() {
    MutexLock l(mu_);
    return closed_;
  }

 private:
  std::optional<T> PopLocked() TV_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    len_.store(items_.size(), std::memory_order_relaxed);
    return out;
  }

  const size_t capacity_;
  Mutex mu_;
  // An item arrived or the queue closed. Consumers are interchangeable, so
  // the one that went idle last is woken (LifoCondVar).
  LifoCondVar not_empty_;
  CondVar not_full_;   // an item left or the queue closed
  std::deque<T> items_ TV_GUARDED_BY(mu_);
  std::atomic<size_t> len_{0};  // items_.size(), written under mu_
  bool closed_ TV_GUARDED_BY(mu_) = false;
  int writers_ TV_GUARDED_BY(mu_) = 0;
};

}  // namespace tervane
