#include "base/timer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/cpus.h"
#include "base/default_log.h"
#include "base/run_caught.h"
#include "base/thread_name.h"

namespace tervane {

int TimerScheduler::DefaultWorkers() {
  return std::clamp(UsableCpus(), 2, 8);
}

TimerShard::TimerShard(TimerScheduler::ClockMode mode, int workers) : mode_(mode), manual_now_(Clock::now()) {
  // A thread limit leaves fewer workers; the scheduler still works (with
  // none, its own thread runs the callbacks).
  for (int i = 0; i < workers; i++) {
    try {
      workers_.emplace_back([this] {
        SetThreadName("tv-timerw");
        WorkerLoop();
      });
    } catch (const std::system_error& e) {
      DefaultLog(fmt::format("Timer scheduler: cannot start worker {} of {}: {}", i + 1, workers, e.what()));
      break;
    }
  }
  // Without its own thread nothing would ever fire: that is not a state to
  // run on, so this one failure is left to end the process.
  scheduler_ = std::thread([this] {
    SetThreadName("tv-timer");
    SchedulerLoop();
  });
}

TimerShard::~TimerShard() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  sched_cv_.notify_all();
  work_cv_.notify_all();
  dispatched_cv_.notify_all();
  scheduler_.join();
  for (auto& w : workers_) w.join();
}

int TimerScheduler::DefaultShards(int workers) { return std::clamp(workers / 2, 1, 4); }

TimerScheduler::TimerScheduler(ClockMode mode, int workers, int shards) {
  if (workers <= 0) workers = DefaultWorkers();
  if (shards <= 0) shards = DefaultShards(workers);
  shards = std::min(shards, workers);
  for (int i = 0; i < shards; i++) {
    // Workers spread evenly, the first shards taking the remainder.
    const int n = workers / shards + (i < workers % shards ? 1 : 0);
    shards_.push_back(std::make_unique<TimerShard>(mode, n));
  }
}

TimerScheduler::~TimerScheduler() = default;

TimerScheduler& TimerScheduler::Default() {
  // Leaked on purpose: engine timers may live until the process ends.
  static TimerScheduler* s = new TimerScheduler(ClockMode::kReal, 0, 0);
  return *s;
}

TimerScheduler::Clock::time_point TimerScheduler::Now() { return shards_.front()->Now(); }

void TimerScheduler::Advance(Clock::duration d) {
  for (auto& shard : shards_) shard->Advance(d);
}

size_t TimerScheduler::Pending() {
  size_t n = 0;
  for (auto& shard : shards_) n += shard->Pending();
  return n;
}

int TimerScheduler::Workers() const {
  int n = 0;
  for (const auto& shard : shards_) n += shard->Workers();
  return n;
}

TimerShard& TimerScheduler::Pick() {
  // Relaxed: any spread will do, and a timer keeps the shard it was given.
  return *shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
}


TimerShard::Clock::time_point TimerShard::NowLocked() const {
  return mode_ == TimerScheduler::ClockMode::kManual ? manual_now_ : Clock::now();
}

TimerShard::Clock::time_point TimerShard::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return NowLocked();
}

void TimerShard::Advance(Clock::duration d) {
  if (mode_ != TimerScheduler::ClockMode::kManual) return;
  std::unique_lock<std::mutex> l(mu_);
  manual_now_ += d;
  sched_cv_.notify_all();
  // Return once every timer that is due has been handed to the workers, so
  // a caller can tell "not due" (still armed) from "fired".
  dispatched_cv_.wait(l, [&] {
    return stopping_ || heap_.empty() || heap_.front()->deadline_ > manual_now_;
  });
}

size_t TimerShard::Pending() {
  std::lock_guard<std::mutex> l(mu_);
  return heap_.size() + ready_.size();
}

bool TimerShard::ResetTimer(Timer* t, Clock::duration d) {
  bool was_armed;
  bool front;
  {
    std::lock_guard<std::mutex> l(mu_);
    was_armed = t->heap_index_ != Timer::kNotArmed || t->queued_;
    if (t->queued_) {
      ready_.erase(std::find(ready_.begin(), ready_.end(), t));
      t->queued_ = false;
    }
    t->deadline_ = NowLocked() + d;
    if (t->heap_index_ == Timer::kNotArmed) {
      HeapPush(t);
    } else {
      HeapFix(t->heap_index_);
    }
    // Only a new front due before the scheduler's wake-up needs it: busy
    // timers are pushed later on every packet, and waking a thread per
    // packet would cost more than the packet.
    front = t->heap_index_ == 0 && t->deadline_ < sched_wake_;
  }
  if (front) sched_cv_.notify_one();
  return was_armed;
}

bool TimerShard::StopTimer(Timer* t) {
  std::lock_guard<std::mutex> l(mu_);
  bool was_armed = false;
  if (t->heap_index_ != Timer::kNotArmed) {
    HeapRemove(t->heap_index_);
    was_armed = true;
  }
  if (t->queued_) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), t));
    t->queued_ = false;
    was_armed = true;
  }
  // A later front only makes the scheduler wake early and find nothing due.
  return was_armed;
}

void TimerShard::Unregister(Timer* t) {
  std::unique_lock<std::mutex> l(mu_);
  if (t->heap_index_ != Timer::kNotArmed) HeapRemove(t->heap_index_);
  if (t->queued_) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), t));
    t->queued_ = false;
  }
  done_cv_.wait(l, [&] { return !t->running_; });
}

void TimerShard::SchedulerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      sched_wake_ = Clock::time_point::max();
      sched_cv_.wait(l);
      sched_wake_ = Clock::time_point::min();
      continue;
    }
    Clock::time_point now = NowLocked();
    // A copy: wait_until keeps reading its deadline argument after it has
    // released the lock, when the front timer may already be destroyed.
    const Clock::time_point next = heap_.front()->deadline_;
    if (next > now) {
      sched_wake_ = next;
      if (mode_ == TimerScheduler::ClockMode::kManual) {
        sched_cv_.wait(l);
      } else {
        sched_cv_.wait_until(l, next);
      }
      sched_wake_ = Clock::time_point::min();
      continue;
    }
    // Move every due timer to the ready list.
    while (!heap_.empty() && heap_.front()->deadline_ <= now) {
      Timer* t = heap_.front();
      HeapRemove(0);
      t->queued_ = true;
      ready_.push_back(t);
    }
    dispatched_cv_.notify_all();
    if (workers_.empty()) {
      // No worker could be made: run them here, one after the other.
      while (Timer* t = TakeReady()) RunCallback(t, l);
      continue;
    }
    work_cv_.notify_all();
  }
}

Timer* TimerShard::TakeReady() {
  // Timers whose callback still runs stay queued; there are at most as many
  // of them as workers, so the scan is short.
  for (auto it = ready_.begin(); it != ready_.end(); ++it) {
    Timer* t = *it;
    if (t->running_) continue;
    ready_.erase(it);
    t->queued_ = false;
    t->running_ = true;
    return t;
  }
  return nullptr;
}

void TimerShard::RunCallback(Timer* t, std::unique_lock<std::mutex>& l) {
  l.unlock();
  // A callback that throws (memory, threads) loses this run only; the
  // worker goes on with the others.
  Error err = RunCaught("Timer callback", [t] {
    t->callback_();
    return Error();
  });
  if (err) DefaultLog(err.message());
  l.lock();
  t->running_ = false;
  done_cv_.notify_all();
  // It came due again while it ran: it can go now.
  if (t->queued_) work_cv_.notify_one();
}

void TimerShard::WorkerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    Timer* t = nullptr;
    work_cv_.wait(l, [&] { return stopping_ || (t = TakeReady()) != nullptr; });
    if (stopping_) return;
    RunCallback(t, l);
  }
}

// --- Indexed binary min-heap: each timer knows its position, so re-arming
// and stopping move one entry instead of leaving stale ones behind.

bool TimerShard::HeapLess(size_t a, size_t b) const {
  return heap_[a]->deadline_ < heap_[b]->deadline_;
}

void TimerShard::HeapSwap(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heap_index_ = static_cast<uint32_t>(a);
  heap_[b]->heap_index_ = static_cast<uint32_t>(b);
}

void TimerShard::SiftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!HeapLess(i, parent)) break;
    HeapSwap(i, parent);
    i = parent;
  }
}

void TimerShard::SiftDown(size_t i) {
  for (;;) {
    size_t smallest = i;
    size_t left = 2 * i + 1, right = left + 1;
    if (left < heap_.size() && HeapLess(left, smallest)) smallest = left;
    if (right < heap_.size() && HeapLess(right, smallest)) smallest = right;
    if (smallest == i) return;
    HeapSwap(i, smallest);
    i = smallest;
  }
}

void TimerShard::HeapPush(Timer* t) {
  heap_.push_back(t);
  t->heap_index_ = static_cast<uint32_t>(heap_.size() - 1);
  SiftUp(t->heap_index_);
}

void TimerShard::HeapRemove(size_t i) {
  Timer* t = heap_[i];
  size_t last = heap_.size() - 1;
  if (i != last) HeapSwap(i, last);
  heap_.pop_back();
  t->heap_index_ = Timer::kNotArmed;
  if (i < heap_.size()) HeapFix(i);
}

void TimerShard::HeapFix(size_t i) {
  Timer* t = heap_[i];
  SiftUp(i);
  SiftDown(t->heap_index_);
}

Timer::Timer(std::function<void()> callback, TimerScheduler& scheduler)
    : shard_(scheduler.Pick()), callback_(std::move(callback)) {}

Timer::~Timer() { shard_.Unregister(this); }

}  // namespace tervane
