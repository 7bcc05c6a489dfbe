// Concurrency building blocks used everywhere in the engine. Each is small and
// thread-safe unless noted; tasks are std::threads that someone joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/thread_annotations.h"

namespace tervane {

// WaitGroup counts running tasks: Add before starting, Done when ending,
// Wait blocks until the count is zero. Thread-safe.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ <= 0; });
  }
  int Count() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Signal is closed once (Notify) and then stays closed; Wait blocks until it
// is. Notify more than once is harmless. Thread-safe.
class Signal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> l(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return notified_; });
  }
  // WaitFor returns true when the signal was notified within `d`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return notified_; });
  }
  bool IsNotified() {
    std::lock_guard<std::mutex> l(mu_);
    return notified_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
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
      std::unique_lock<std::mutex> l(mu_);
      not_full_.wait(l, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  // TryPut moves from `item` only on success; on failure it stays with the
  // caller.
  bool TryPut(T& item) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> Take() {
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> l(mu_);
      not_empty_.wait(l, [&] { return closed_ || !items_.empty(); });
      out = PopLocked();
    }
    if (out) not_full_.notify_one();
    return out;
  }

  std::optional<T> TryTake() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> l(mu_);
      out = PopLocked();
    }
    if (out) not_full_.notify_one();
    return out;
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  void AddWriters(int n) {
    std::lock_guard<std::mutex> l(mu_);
    writers_ += n;
  }
  void RemoveWriter() {
    bool close_now;
    {
      std::lock_guard<std::mutex> l(mu_);
      close_now = --writers_ == 0;
    }
    if (close_now) Close();
  }

  size_t Len() {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  bool IsClosed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  int writers_ = 0;
};

}  // namespace tervane
