// One-shot, re-armable timers driven by one scheduler.
//
// A TimerScheduler owns one thread that keeps the armed timers in a min-heap
// ordered by deadline, and a small set of worker threads that run the
// callbacks. Callbacks never run on the scheduler thread and never under the
// scheduler's lock, so a slow callback delays neither the arming of other
// timers nor their firing: when every worker is busy the scheduler starts one
// more (workers are kept for reuse and joined when the scheduler goes away).
// Thousands of timers therefore cost one heap entry each, not one thread each.
//
// Timer is the handle: Reset arms (or re-arms) it to fire once, Stop disarms
// it. Both are O(log n) and may be called from any thread, including from
// the timer's own callback. A timer fires at most once per arming; re-arming
// while its callback runs may start a second run concurrently with the first,
// so callbacks that care serialise themselves.
//
// Thread-safety: TimerScheduler and Timer are thread-safe. A Timer must not be
// destroyed from its own callback (its destructor waits for the callback).
// Every Timer must be destroyed before its scheduler.
//
// Tests can make a scheduler with a manual clock: time then stands still
// until Advance moves it, and timers whose deadline has been reached fire
// (asynchronously, on the workers) as if that much time had passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tervane {

class Timer;

class TimerScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  enum class ClockMode { kReal, kManual };

  explicit TimerScheduler(ClockMode mode = ClockMode::kReal);
  // Stops the scheduler and worker threads. REQUIRES: no Timer of this
  // scheduler is alive.
  ~TimerScheduler();
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  // The process-wide scheduler with the real clock. Never destroyed, so
  // timers that live until the process exits are fine.
  static TimerScheduler& Default();

  // Now is the scheduler's current time (the manual time in manual mode).
  Clock::time_point Now();

  // Advance moves the manual clock forward by d and returns once every timer
  // due by then has been handed to a worker (its callback may still be
  // starting). Manual mode only; ignored with the real clock.
  void Advance(Clock::duration d);

  // Pending is the number of armed timers (for tests and diagnostics).
  size_t Pending();

 private:
  friend class Timer;

  bool ResetTimer(Timer* t, Clock::duration d);
  bool StopTimer(Timer* t);
  // Removes t from the heap and waits until none of its callbacks runs.
  void Unregister(Timer* t);

  void SchedulerLoop();
  void WorkerLoop();

  // Heap helpers; REQUIRE mu_.
  void HeapPush(Timer* t);
  void HeapRemove(size_t i);
  void HeapFix(size_t i);
  bool HeapLess(size_t a, size_t b) const;
  void HeapSwap(size_t a, size_t b);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  Clock::time_point NowLocked() const;

  const ClockMode mode_;

  std::mutex mu_;
  std::condition_variable sched_cv_;   // heap front changed, clock moved or stopping
  std::condition_variable work_cv_;    // ready_ gained an entry or stopping
  std::condition_variable done_cv_;    // a callback finished
  std::condition_variable dispatched_cv_;  // due timers moved to ready_
  // Guarded by mu_:
  std::vector<Timer*> heap_;           // min-heap by deadline
  std::vector<Timer*> ready_;          // fired, waiting for a worker
  Clock::time_point manual_now_;
  // When the scheduler sleeps: the deadline it sleeps until (max: no
  // deadline). While it is awake: min, since it looks at the heap again
  // before it sleeps. Lets re-arming skip a wake-up it does not need.
  Clock::time_point sched_wake_ = Clock::time_point::min();
  int idle_workers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  std::thread scheduler_;  // started last in the constructor
};

class Timer {
 public:
  using Clock = TimerScheduler::Clock;
  static constexpr size_t kNotArmed = static_cast<size_t>(-1);

  // A stopped timer that will run `callback` each time it fires.
  explicit Timer(std::function<void()> callback,
                 TimerScheduler& scheduler = TimerScheduler::Default());
  // Disarms the timer and waits for a callback in progress.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Reset arms the timer to fire once d from now, replacing any earlier
  // arming. Returns true when the timer was armed before.
  bool Reset(Clock::duration d) { return scheduler_.ResetTimer(this, d); }

  // Stop disarms the timer. Returns true when it was armed (that arming will
  // not fire). A callback that already started keeps running.
  bool Stop() { return scheduler_.StopTimer(this); }

 private:
  friend class TimerScheduler;

  TimerScheduler& scheduler_;
  const std::function<void()> callback_;

  // Guarded by scheduler_.mu_:
  Clock::time_point deadline_;
  size_t heap_index_ = kNotArmed;
  bool queued_ = false;  // in ready_, not yet taken by a worker
  int running_ = 0;      // callbacks in progress
};

}  // namespace tervane
