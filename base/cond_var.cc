// CondVar (thread_annotations.h).
//
// Linux: a waiter reads the wake-up count and counts itself among the
// waiters while it holds mu, lets go of mu and sleeps on the count's futex
// for as long as the count is what it read. A notifier that changed the
// condition under mu and then finds a waiter bumps the count and wakes. No
// wake-up is lost: a waiter that counted itself before the notifier's
// change is seen by the notifier (both under mu), and then either sleeps
// on the old count, which the bump makes the kernel refuse, or is woken.
// A waiter that came after the change saw the condition before waiting.
#include <cerrno>

#include "base/thread_annotations.h"

#include "base/futex.h"

namespace tervane {

#if defined(__linux__)

void CondVar::WaitFor(Mutex& mu, const long long* timeout_ns) TV_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t seen = seq_.load(std::memory_order_relaxed);
  waiters_.fetch_add(1, std::memory_order_relaxed);
  mu.unlock();
  FutexWait(&seq_, seen, timeout_ns);
  mu.lock();
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void CondVar::Wake(int n) {
  // The notifier changed the condition under mu, so a waiter counted
  // before that change is visible here.
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  seq_.fetch_add(1, std::memory_order_seq_cst);
  FutexWake(&seq_, n);
}

#else

void CondVar::WaitFor(Mutex& mu, const long long* timeout_ns) TV_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
  if (timeout_ns == nullptr) {
    cv_.wait(l);
  } else {
    cv_.wait_for(l, std::chrono::nanoseconds(*timeout_ns));
  }
  l.release();
}

void CondVar::Wake(int n) {
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

#endif

}  // namespace tervane
