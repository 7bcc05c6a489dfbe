// LoopThread: which thread runs an event loop, so that code meant to run on
// that thread only can check it instead of saying so in a comment.
//
// The loop's thread calls Enter just before it runs the loop and Leave once
// the loop has stopped and its owner is done with the loop-only state.
// Loop-only entry points call AssertOnLoop: in debug and sanitizer builds it
// aborts, naming the call site, when it runs on any other thread (or while no
// thread runs the loop); elsewhere it costs nothing.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <thread>

namespace tervane {

#if !defined(NDEBUG) || defined(TERVANE_CHECKED_BUILD)
inline constexpr bool kLoopThreadChecks = true;
#else
inline constexpr bool kLoopThreadChecks = false;
#endif

// Prints "<file>:<line>: loop-only code called off the loop thread" and
// aborts.
[[noreturn]] void LoopThreadViolation(const char* file, int line);

class LoopThread {
 public:
  void Enter() { id_.store(std::this_thread::get_id(), std::memory_order_release); }
  void Leave() { id_.store(std::thread::id(), std::memory_order_release); }
  bool IsOnLoop() const { return id_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  void AssertOnLoop(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    if constexpr (kLoopThreadChecks) {
      if (!IsOnLoop()) LoopThreadViolation(file, line);
    }
  }

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace tervane
