// SpinFor polls ready() on this core, pausing between polls, until it
// returns true or `limit` has passed; returns whether it did. It is for
// waits shorter than a wake-up of a sleeping core (40-150 us here): a
// longer wait belongs on a condition variable. The clock is read every
// 16 polls, as it costs more than a poll.
//
// Thread-safety: whatever ready() reads must be safe to read unlocked
// (atomics); SpinFor itself holds nothing.
#pragma once

#include <chrono>

#include "base/thread_annotations.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tervane {

// CpuRelax tells the core it is in a spin loop (fewer wasted cycles, no
// penalty for the sibling hyperthread).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

template <typename Ready>
bool SpinFor(std::chrono::nanoseconds limit, Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned polls = 1;; polls++) {
    if (ready()) return true;
    if (polls % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
    CpuRelax();
  }
}

// LockSpinning takes `mu`, polling for it for up to `limit` before it
// sleeps on it (see SpinLock).
inline void LockSpinning(Mutex& mu, std::chrono::nanoseconds limit) TV_ACQUIRE(mu) TV_NO_THREAD_SAFETY_ANALYSIS {
  if (!SpinFor(limit, [&]() TV_NO_THREAD_SAFETY_ANALYSIS { return mu.try_lock(); })) mu.lock();
}

// SpinLock holds `mu` for a scope, like MutexLock, but first polls for it
// for up to `limit`: for locks whose holders keep them for a few
// microseconds, where going to sleep and being woken would cost the waiter
// far more than the wait.
class TV_SCOPED_CAPABILITY SpinLock {
 public:
  SpinLock(Mutex& mu, std::chrono::nanoseconds limit) TV_ACQUIRE(mu) : mu_(mu) { LockSpinning(mu, limit); }
  ~SpinLock() TV_RELEASE() { mu_.unlock(); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace tervane
