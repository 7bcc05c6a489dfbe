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

}  // namespace tervane
