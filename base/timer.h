// One-shot, re-armable timers driven by one scheduler.
//
// A TimerScheduler owns, per shard, one thread that keeps the shard's armed
// timers in a min-heap ordered by deadline, and a fixed set of worker
// threads (made when the scheduler is made) that run the callbacks.
// Callbacks never run on the scheduler thread and never under a shard's lock, so a slow callback
// delays neither the arming of other timers nor their firing on the other
// workers. Thousands of timers cost one heap entry each, and the thread count
// does not grow with load: callbacks are meant to be short, and a due timer
// waits for a free worker.
//
// Timer is the handle: Reset arms (or re-arms) it to fire once, Stop disarms
// it. Both are O(log n) and may be called from any thread, including from
// the timer's own callback. A timer fires at most once per arming, and never
// runs twice at once: one that comes due again while its callback runs
// waits until that run has ended, and does not occupy a worker meanwhile.
//
// When worker threads cannot be made (thread limit), the scheduler runs
// with the ones it has; with none at all the scheduler thread runs the
// callbacks itself.
//
// Thread-safety: TimerScheduler and Timer are thread-safe. A Timer must not be
// destroyed from its own callback (its destructor waits for the callback).
// Every Timer must be destroyed before its scheduler.
//
// Tests can make a scheduler with a manual clock: time then stands still
// until Advance moves it, and timers whose deadline has been reached fire
// (asynchronously, on the workers) as if that much time had passed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tervane {

class Timer;
class TimerShard;

// TimerScheduler is a set of shards, each with its own lock, heap, scheduler
// thread and workers; a timer belongs to one shard (given out in turn when
// it is made), so arming and stopping timers from many threads at once
// (five timers per handshake, on every handshake worker) spreads over
// several locks instead of queueing on one.
class TimerScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  enum class ClockMode { kReal, kManual };

  // Workers: 0 picks DefaultWorkers(). They are split over `shards` shards
  // (at least one each; shards 0 picks DefaultShards for those workers).
  explicit TimerScheduler(ClockMode mode = ClockMode::kReal, int workers = 0, int shards = 1);
  // Stops the scheduler and worker threads. REQUIRES: no Timer of this
  // scheduler is alive.
  ~TimerScheduler();
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  // The process-wide scheduler with the real clock, DefaultWorkers() workers
  // in DefaultShards() shards. Never destroyed, so timers that live until
  // the process exits are fine.
  static TimerScheduler& Default();

  // Now is the scheduler's current time (the manual time in manual mode).
  Clock::time_point Now();

  // Advance moves the manual clock forward by d and returns once every timer
  // due by then has been handed to a worker (its callback may still be
  // starting). Manual mode only; ignored with the real clock.
  void Advance(Clock::duration d);

  // Pending is the number of armed timers (for tests and diagnostics).
  size_t Pending();

  // Workers is the number of worker threads running callbacks; Shards the
  // number of shards.
  int Workers() const;
  int Shards() const { return static_cast<int>(shards_.size()); }
  // DefaultWorkers: the usable processors (base/cpus.h), at least 2 and at
  // most 8.
  static int DefaultWorkers();
  // DefaultShards: one per two workers, at most 4.
  static int DefaultShards(int workers);

 private:
  friend class Timer;
  TimerShard& Pick();

  std::vector<std::unique_ptr<TimerShard>> shards_;  // constant after construction
  std::atomic<uint32_t> next_{0};                      // relaxed: only spreads timers
};

// TimerShard is one shard of a TimerScheduler: the heap of its timers, the
// thread that moves due ones to the ready list and the workers that run them.
class TimerShard {
 public:
  using Clock = std::chrono::steady_clock;

  TimerShard(TimerScheduler::ClockMode mode, int workers);
  ~TimerShard();
  TimerShard(const TimerShard&) = delete;
  TimerShard& operator=(const TimerShard&) = delete;

  // As TimerScheduler's, for this shard.
  Clock::time_point Now();
  void Advance(Clock::duration d);
  size_t Pending();
  int Workers() const { return static_cast<int>(workers_.size()); }

 private:
  friend class Timer;

  bool ResetTimer(Timer* t, Clock::duration d);
  bool StopTimer(Timer* t);
  // Removes t from the heap and waits until none of its callbacks runs.
  void Unregister(Timer* t);

  void SchedulerLoop();
  void WorkerLoop();
  // Takes the first ready timer whose callback is not running (nullptr if
  // none) and marks it running. REQUIRES mu_.
  Timer* TakeReady();
  // Runs t's callback with mu_ released, then clears its running mark.
  // REQUIRES mu_ held through l.
  void RunCallback(Timer* t, std::unique_lock<std::mutex>& l);

  // Heap helpers; REQUIRE mu_.
  void HeapPush(Timer* t);
  void HeapRemove(size_t i);
  void HeapFix(size_t i);
  bool HeapLess(size_t a, size_t b) const;
  void HeapSwap(size_t a, size_t b);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  Clock::time_point NowLocked() const;

  const TimerScheduler::ClockMode mode_;

  std::mutex mu_;
  std::condition_variable sched_cv_;   // heap front changed, clock moved or stopping
  std::condition_variable work_cv_;    // ready_ gained an entry or stopping
  std::condition_variable done_cv_;    // a callback finished
  std::condition_variable dispatched_cv_;  // due timers moved to ready_
  // Guarded by mu_:
  std::vector<Timer*> heap_;           // min-heap by deadline
  std::deque<Timer*> ready_;           // fired, waiting for a worker
  Clock::time_point manual_now_;
  // When the scheduler sleeps: the deadline it sleeps until (max: no
  // deadline). While it is awake: min, since it looks at the heap again
  // before it sleeps. Lets re-arming skip a wake-up it does not need.
  Clock::time_point sched_wake_ = Clock::time_point::min();
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // made in the constructor, then constant

  std::thread scheduler_;  // started last in the constructor
};

class Timer {
 public:
  using Clock = TimerScheduler::Clock;
  // Heap positions are 32 bits (far more than any process arms), which
  // keeps a Timer at 56 bytes: a peer has five.
  static constexpr uint32_t kNotArmed = static_cast<uint32_t>(-1);

  // A stopped timer that will run `callback` each time it fires.
  explicit Timer(std::function<void()> callback,
                 TimerScheduler& scheduler = TimerScheduler::Default());
  // Disarms the timer and waits for a callback in progress.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Reset arms the timer to fire once d from now, replacing any earlier
  // arming. Returns true when the timer was armed before.
  bool Reset(Clock::duration d) { return shard_.ResetTimer(this, d); }

  // Stop disarms the timer. Returns true when it was armed (that arming will
  // not fire). A callback that already started keeps running.
  bool Stop() { return shard_.StopTimer(this); }

  // StopAndWait disarms the timer and then waits until a callback in
  // progress has ended; the timer can be armed again afterwards. Must not be
  // called from the timer's own callback.
  void StopAndWait() { shard_.Unregister(this); }

 private:
  friend class TimerShard;

  TimerShard& shard_;
  const std::function<void()> callback_;

  // Guarded by shard_.mu_:
  Clock::time_point deadline_;
  uint32_t heap_index_ = kNotArmed;
  bool queued_ = false;   // in ready_, not yet taken by a worker
  bool running_ = false;  // its callback is in progress
};

}  // namespace tervane
