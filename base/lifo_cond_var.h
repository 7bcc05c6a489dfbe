// LifoCondVar: a condition variable whose NotifyOne wakes the thread that
// began waiting last, for a pool of interchangeable workers.
//
// A pool's work may go to any idle worker, and the one that went idle last
// is the cheapest to wake: its core has been idle the shortest time and its
// caches still hold the work's state. A first-in wake (CondVar, the kernel's
// futex queue) picks the worker idle longest instead, so a steady stream of
// batches rotates through every worker and wakes every core in turn.
//
// Only where any waiter will do: it is not fair, and a waiter can wait while
// later ones are woken. Same contract as CondVar otherwise: callers wait in
// a loop over their condition, changed under mu before a notify.
//
// Thread-safety: all methods are thread-safe; Wait requires mu.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

namespace tervane {

#if defined(__linux__)

class LifoCondVar : public TimedWaits<LifoCondVar> {
 public:
  void NotifyOne() { Wake(false); }
  void NotifyAll() { Wake(true); }
  // Waiting: threads on the stack now (a hint; for tests).
  uint32_t Waiting() const { return count_.load(std::memory_order_relaxed); }

 private:
  // A waiter's place on the stack, on the waiter's own stack frame. `woken`
  // is its futex word: set (under guard_) when a notifier takes it off.
  struct Waiter {
    std::atomic<uint32_t> woken{0};
    Waiter* prev = nullptr;  // toward the top; guarded by guard_
    Waiter* next = nullptr;  // toward the bottom; guarded by guard_
  };

  friend class TimedWaits<LifoCondVar>;
  // Waits for at most *timeout_ns (null: no limit).
  void WaitFor(Mutex& mu, const long long* timeout_ns) TV_REQUIRES(mu);
  void Wake(bool all);
  void Unlink(Waiter* w) TV_REQUIRES(guard_);

  // guard_ guards the stack: held for a few pointer moves (and by
  // NotifyAll for its wake-ups). Lock order: a waiter takes it under its
  // mu, a notifier with or without mu; nothing is taken while it is held.
  Mutex guard_;
  Waiter* top_ TV_GUARDED_BY(guard_) = nullptr;
  std::atomic<uint32_t> count_{0};  // waiters on the stack, changed under guard_
};

#else

class LifoCondVar : public CondVar {};

#endif

}  // namespace tervane
