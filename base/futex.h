// Futex calls shared by the condition variables (Linux only). A wait
// returns at a wake-up, a timeout, a signal, or at once when the word is
// no longer `expected`: each is a wake-up the caller may take as spurious.
#pragma once

#if defined(__linux__)

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tervane {

// FutexWait sleeps while *word is `expected`, for at most *timeout_ns
// (null: no limit).
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const long long* timeout_ns) {
  timespec ts{};
  if (timeout_ns != nullptr) {
    ts.tv_sec = static_cast<time_t>(*timeout_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(*timeout_ns % 1000000000);
  }
  (void)syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout_ns != nullptr ? &ts : nullptr, nullptr, 0);
}

// FutexWake wakes up to n threads sleeping on word.
inline void FutexWake(std::atomic<uint32_t>* word, int n) {
  (void)syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

}  // namespace tervane

#endif
