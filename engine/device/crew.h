// Crew: one direction's crypto workers (sealing or opening) as the
// producers see them, so that one peer's stream of batches is spread over
// cores without paying a wake-up per batch.
//
// The producer (a TUN reader or a receive task) puts a large batch in the
// peer's lane, in order, and hands the whole of it to the workers
// (HandOver) instead of sealing or opening it itself; it goes straight back
// to reading, so the next batch is read while this one is in the workers'
// hands. Whoever readies the lane's head sends or delivers the ready
// batches from the head (channels.h), so the peer's packets keep their
// order while successive batches are worked on different cores. Nothing
// waits for anything: this is a pipeline, not a batch split and joined.
//
// A worker that runs out of work does not go to sleep at once: up to
// MaxSpinners of them keep polling the queue for kSpinFor first. While a
// flow keeps batches coming a spinner is there to take the next one, and
// the producer wakes nobody; only when none spins is one worker woken, and
// it then spins for the batches after. When the flow stops, the spinners
// sleep after kSpinFor. A small batch (a lone packet, a ping) is never
// handed over: the producer does it at once, as with the crew off.
//
// Nor is a batch handed over while its producer keeps up on its own
// (LoadGauge): a reader that spends most of its time waiting for data
// seals or opens at no cost to throughput, and a hand-over then only adds
// the workers' polling and wake-ups (about half the CPU per GB at a light
// flow). Once the reader is busy most of the time, its batches spread.
//
// Thread-safety: all methods are thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/spin.h"
#include "base/sync.h"

namespace tervane::device {

// A batch of at most this many packets for one peer is sealed or opened on
// the thread that has it unless a crew takes it. Waking a
// sleeping core for every batch costs more than sealing it here (measured:
// 7-8 CPU s/GB against 4, at the same throughput); a crew hands batches only
// to workers that are still polling. Without one, a worker takes a batch
// only when a caller has more than a read's worth.
inline constexpr size_t kInlineBatchMax = 128;

// LoadGauge: whether a producer thread (a TUN reader, a receive task) is
// busy, i.e. spends most of its time working on what it read rather than in
// its reads, which include the waits for data. Over windows of kWindow the
// gauge compares the two; the last full window decides. The producer calls
// ReadCalled before each read and ReadReturned after it, and publishes the
// verdict to the crew's checks on its thread (ProducerBusy).
//
// Thread-safety: owned by its producer thread.
class LoadGauge {
 public:
  static constexpr std::chrono::microseconds kWindow{500};

  void ReadCalled() {
    const auto now = std::chrono::steady_clock::now();
    work_ += now - mark_;
    mark_ = now;
  }
  void ReadReturned() {
    const auto now = std::chrono::steady_clock::now();
    wait_ += now - mark_;
    mark_ = now;
    if (work_ + wait_ >= kWindow) {
      busy_ = work_ > wait_;
      work_ = wait_ = {};
    }
    ProducerBusy() = busy_;
  }
  bool Busy() const { return busy_; }

  // ProducerBusy: the gauge's verdict for the calling thread's batches.
  // Threads without a gauge (timers, workers passing on staged batches)
  // count as busy, so their large batches spread as before.
  static bool& ProducerBusy() {
    thread_local bool busy = true;
    return busy;
  }

 private:
  std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration work_{};
  std::chrono::steady_clock::duration wait_{};
  bool busy_ = false;
};

class Crew {
 public:
  // How long an idle worker polls before it sleeps: longer than the gap
  // between two read batches of a busy flow, far shorter than a timer tick.
  static constexpr std::chrono::microseconds kSpinFor{50};
  // A batch of fewer packets stays with its producer: below that the
  // hand-off costs more than the crypto it moves.
  static constexpr size_t kHandOverMin = 24;
  // A batch is handed over only while its lane holds at most this many
  // containers (its own included): enough to keep a worker busy while the
  // reader reads the next batch, few enough that a packet behind a busy
  // flow (a ping) waits for a few batches, not for a full lane. Past it the
  // producer seals or opens its batch itself, which slows its reading down
  // to what the lane drains.
  static constexpr size_t kHandOverDepth = 4;
  // Workers that may spin at once, at most.
  static constexpr int kMaxSpinners = 3;

  // SetMaxSpinners sets how many workers may spin at once (0: none; no
  // batch is then handed over). It may change while the workers run.
  void SetMaxSpinners(int n) { max_spinners_.store(std::clamp(n, 0, kMaxSpinners), std::memory_order_relaxed); }

  // Takes: whether a batch of n packets, in a lane of `depth` containers,
  // goes to the workers.
  bool Takes(size_t n, size_t depth) const {
    if (force_handover.load(std::memory_order_relaxed)) return n >= 2;
    return max_spinners_.load(std::memory_order_relaxed) > 0 && n >= kHandOverMin && depth <= kHandOverDepth &&
           LoadGauge::ProducerBusy();
  }

  // HandOver puts a batch that is in its lane on q for the workers and
  // returns at once; false (q full or closed): the caller does it. A worker
  // is woken only when none spins. Reading the spinner count after the put
  // pairs with a spinner's check of the queue after it stops spinning
  // (Work), so a batch is never left with everybody asleep.
  template <typename T>
  bool HandOver(BoundedQueue<T>& q, T& item) {
    if (!q.TryPutQuiet(item)) return false;
    handed_.fetch_add(1, std::memory_order_relaxed);
    if (spinning_.load(std::memory_order_seq_cst) == 0) q.WakeOne();
    return true;
  }

  // Offload is the producer's choice for its batch of n packets, already in
  // a lane of `depth` containers: true when the workers have it (handed
  // over while they poll, or, larger than one read, queued for any
  // worker); false when the caller seals or opens it itself.
  template <typename T>
  bool Offload(BoundedQueue<T>& q, T& item, size_t n, size_t depth) {
    if (Takes(n, depth) && HandOver(q, item)) return true;
    return n > kInlineBatchMax && q.TryPut(item);
  }

  // Work runs the worker loop: work(item) for every item taken from q
  // until it closes, polling for kSpinFor before each sleep.
  template <typename T, typename F>
  void Work(BoundedQueue<T>& q, F&& work) {
    for (;;) {
      std::optional<T> item = q.TryTake();
      if (!item && StartSpin()) {
        (void)SpinFor(kSpinFor, [&] { return q.MaybeNonEmpty() && (item = q.TryTake()).has_value(); });
        spinning_.fetch_sub(1, std::memory_order_seq_cst);
        // A producer that still counted us put its batch without a wake-up.
        if (!item) item = q.TryTake();
      }
      if (!item) item = q.Take();
      if (!item) return;
      work(*item);
    }
  }

  int Spinning() const { return spinning_.load(std::memory_order_relaxed); }
  // Handed: batches producers have handed to the workers so far.
  uint64_t Handed() const { return handed_.load(std::memory_order_relaxed); }

  // Test hook: hand every batch of two or more packets to the workers,
  // whether or not any spins.
  std::atomic<bool> force_handover{false};

 private:
  bool StartSpin() {
    int n = spinning_.load(std::memory_order_relaxed);
    while (n < max_spinners_.load(std::memory_order_relaxed)) {
      if (spinning_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
  }
  std::atomic<int> max_spinners_{0};  // relaxed: a standalone setting
  std::atomic<int> spinning_{0};
  std::atomic<uint64_t> handed_{0};  // relaxed: a statistic
};

}  // namespace tervane::device
