// CancellableFd: a non-blocking descriptor shared by several threads, whose
// waits can be cancelled and whose Close waits until no thread is inside a
// call on it.
//
// Closing a descriptor that another thread is blocked on does not wake that
// thread on Linux, and closing it while another thread is about to use it
// lets the number be reused under that thread. CancellableFd avoids both:
// every use is bracketed by a Use guard, Close first marks the descriptor as
// closing and wakes every waiter through an eventfd, then waits for the
// guards to go, and only then closes.
//
// Thread-safe. Use guards and Wait* are cheap (one atomic add; Wait* costs a
// poll only when the caller found the descriptor not ready).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tervane::rwcancel {

class CancellableFd {
 public:
  // Make takes ownership of `fd` (closing it on failure) and creates the
  // wake-up eventfd.
  static Error Make(int fd, std::shared_ptr<CancellableFd>* out);

  ~CancellableFd();
  CancellableFd(const CancellableFd&) = delete;
  CancellableFd& operator=(const CancellableFd&) = delete;

  // Use keeps the descriptor open while it lives. `ok()` is false when the
  // descriptor is closing; then fd() must not be used.
  class Use {
   public:
    explicit Use(CancellableFd& c) : c_(c), ok_(c.Acquire()) {}
    ~Use() {
      if (ok_) c_.Release();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    int fd() const { return c_.fd_; }

   private:
    CancellableFd& c_;
    bool ok_;
  };

  // WaitReadable / WaitWritable block until the descriptor is ready (0),
  // Close was called (ECANCELED) or poll failed (its errno). Call them only
  // while holding a Use.
  int WaitReadable() { return Wait(/*write=*/false); }
  int WaitWritable() { return Wait(/*write=*/true); }

  // RetryWrite / RetryRead are a loop's answer to its call (named `call`)
  // failing with errno e: true to call again (EINTR, or EAGAIN and the
  // descriptor is ready now); false with *err the failure: `closed` once
  // Close was called, the poll's error, or e as the error of `call`. Call
  // them only while holding a Use.
  bool RetryWrite(int e, std::string_view call, const Error& closed, Error* err) {
    return Retry(e, /*write=*/true, call, closed, err);
  }
  bool RetryRead(int e, std::string_view call, const Error& closed, Error* err) {
    return Retry(e, /*write=*/false, call, closed, err);
  }

  // Close marks the descriptor closing, wakes all waiters, waits for every
  // Use to end and closes it. Later calls return no error and do nothing.
  Error Close();

  // True once Close has started.
  bool closing() const {
    // Relaxed: a hint only; Use() gives the ordering guarantee.
    return (state_.load(std::memory_order_relaxed) & kClosing) != 0;
  }

 private:
  CancellableFd(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  bool Acquire();
  void Release();
  int Wait(bool write);
  bool Retry(int e, bool write, std::string_view call, const Error& closed, Error* err);

  static constexpr uint32_t kClosing = 1u << 31;

  // Constant after construction (closed only by Close, after every Use).
  const int fd_;
  const int wake_fd_;

  // Low 31 bits: number of live Use guards; top bit: Close has started.
  // Acquire/Release pair with Close so that Close's close(2) happens after
  // every guarded call returned.
  std::atomic<uint32_t> state_{0};
};

}  // namespace tervane::rwcancel
