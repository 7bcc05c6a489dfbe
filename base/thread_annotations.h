// Clang thread-safety annotations (checked by the clang build with
// -Wthread-safety; no-ops elsewhere), and annotated lock wrappers: Mutex,
// RWMutex, their scoped locks, and CondVar for waiting under a Mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TV_THREAD_ANNOTATION(x)
#endif

#define TV_CAPABILITY(x) TV_THREAD_ANNOTATION(capability(x))
#define TV_SCOPED_CAPABILITY TV_THREAD_ANNOTATION(scoped_lockable)
#define TV_GUARDED_BY(x) TV_THREAD_ANNOTATION(guarded_by(x))
#define TV_PT_GUARDED_BY(x) TV_THREAD_ANNOTATION(pt_guarded_by(x))
#define TV_ACQUIRED_BEFORE(...) TV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TV_REQUIRES(...) TV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TV_REQUIRES_SHARED(...) TV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TV_ACQUIRE(...) TV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TV_ACQUIRE_SHARED(...) TV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TV_RELEASE_SHARED(...) TV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TV_TRY_ACQUIRE(...) TV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TV_EXCLUDES(...) TV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TV_RETURN_CAPABILITY(x) TV_THREAD_ANNOTATION(lock_returned(x))
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tervane {

// Mutex: std::mutex with annotations.
class TV_CAPABILITY("mutex") Mutex {
 public:
  void lock() TV_ACQUIRE() { mu_.lock(); }
  void unlock() TV_RELEASE() { mu_.unlock(); }
  bool try_lock() TV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// RWMutex: std::shared_mutex with annotations.
class TV_CAPABILITY("mutex") RWMutex {
 public:
  void lock() TV_ACQUIRE() { mu_.lock(); }
  void unlock() TV_RELEASE() { mu_.unlock(); }
  void lock_shared() TV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class TV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class TV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWMutex& mu) TV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() TV_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RWMutex& mu_;
};

class TV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWMutex& mu) TV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() TV_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWMutex& mu_;
};

// WaitNanos: nanoseconds to wait for `deadline`, 0 once it has passed. A
// far deadline is waited an hour at a time (a spurious wake-up to the
// caller), so the count cannot overflow.
template <typename Clock, typename Duration>
long long WaitNanos(std::chrono::time_point<Clock, Duration> deadline) {
  const auto left = deadline - Clock::now();
  if (left <= decltype(left)::zero()) return 0;
  return left > std::chrono::hours(1) ? 3600'000'000'000LL
                                      : std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
}

// TimedWaits gives a condition variable its Wait and WaitUntil on top of
// its WaitFor(mu, timeout_ns).
template <typename Impl>
class TimedWaits {
 public:
  void Wait(Mutex& mu) TV_REQUIRES(mu) { static_cast<Impl*>(this)->WaitFor(mu, nullptr); }
  // WaitUntil: false once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) TV_REQUIRES(mu) {
    const long long ns = WaitNanos(deadline);
    if (ns == 0) return false;
    static_cast<Impl*>(this)->WaitFor(mu, &ns);
    return Clock::now() < deadline;
  }
};

// CondVar: a condition variable for a Mutex. Every wait releases mu while
// blocked and holds it again when it returns; wake-ups may be spurious, so
// callers wait in a loop over their condition, and a notifier changes the
// condition under mu first.
//
// On Linux it is a futex on a wake-up count, so a notify never blocks:
// glibc's condition variable can make the notifier wait until threads it
// woke before have run (which here takes 40-150 us a thread), and the
// engine's producers notify on their hot path. A notify with nobody
// waiting makes no system call.
class CondVar : public TimedWaits<CondVar> {
 public:
  void NotifyOne() { Wake(1); }
  void NotifyAll() { Wake(0x7fffffff); }

 private:
  friend class TimedWaits<CondVar>;
  // Waits on the count read under mu, with mu let go, for at most
  // *timeout_ns (null: no limit).
  void WaitFor(Mutex& mu, const long long* timeout_ns) TV_REQUIRES(mu);
  void Wake(int n);

#if defined(__linux__)
  std::atomic<uint32_t> seq_{0};     // bumped by every notify that finds a waiter
  std::atomic<uint32_t> waiters_{0};  // changed under the waiters' mu
#else
  std::condition_variable cv_;
#endif
};

}  // namespace tervane
