// Crew: one direction's crypto workers (sealing or opening) as the
// producers see them, so that one peer's large batch can be spread over
// cores without paying a wake-up per batch.
//
// A worker that runs out of work does not go to sleep at once: up to
// MaxSpinners of them keep polling the queue for kSpinFor first. While a
// flow keeps batches coming, its helpers are therefore awake when the next
// batch is read, and the producer (the TUN reader or a receive task) splits
// the batch: the head stays with it, tail chunks go to the spinning workers
// (SplitParts), all in the peer's lane in order. Only when nobody spins is
// one worker woken, and it then spins for the batches after. When the flow
// stops, the spinners sleep after kSpinFor; a lone packet is never split.
//
// Thread-safety: all methods are thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/spin.h"
#include "base/sync.h"

namespace tervane::device {

class Crew {
 public:
  // How long an idle worker polls before it sleeps: longer than the gap
  // between two read batches of a busy flow, far shorter than a timer tick.
  static constexpr std::chrono::microseconds kSpinFor{50};
  // A chunk has at least this many packets: below that the hand-off costs
  // more than the crypto it moves.
  static constexpr size_t kChunkMin = 12;
  // Parts of one batch at most (the producer's own and the workers').
  static constexpr int kMaxParts = 4;

  // SetMaxSpinners sets how many workers may spin at once (0: none; batches
  // are then never split). It may change while the workers run.
  void SetMaxSpinners(int n) { max_spinners_.store(std::clamp(n, 0, kMaxParts - 1), std::memory_order_relaxed); }

  // SplitParts: into how many parts a batch of n packets is cut (1: not at
  // all): one for the producer and one per worker that is awake, or one
  // worker to wake when none is.
  int SplitParts(size_t n) const {
    if (force_split.load(std::memory_order_relaxed)) return static_cast<int>(std::min<size_t>(n, kMaxParts));
    const int max_spinners = max_spinners_.load(std::memory_order_relaxed);
    if (max_spinners == 0 || n < 2 * kChunkMin) return 1;
    int helpers = std::min(std::max(1, spinning_.load(std::memory_order_relaxed)), max_spinners);
    helpers = std::min(helpers, static_cast<int>(n / kChunkMin) - 1);
    return 1 + helpers;
  }

  // AfterHandOff: the producer has put `handed` chunks on the queue
  // without waking anyone; wake as many workers as there are chunks beyond
  // the spinners. Reading the spinner count after the puts pairs with a
  // spinner's check of the queue after it stops spinning (Work), so a
  // chunk is never left with everybody asleep.
  // Returns true when spinners were there for every chunk (none was woken).
  template <typename T>
  bool AfterHandOff(BoundedQueue<T>& q, int handed) {
    handed_.fetch_add(static_cast<uint64_t>(handed), std::memory_order_relaxed);
    const int awake = spinning_.load(std::memory_order_seq_cst);
    for (int i = awake; i < handed; i++) q.WakeOne();
    return awake >= handed;
  }

  // AwaitParts: the producer, its own part done, waits (polling, at most
  // kAwaitMax) until the parts it handed to awake workers are done too, so
  // that the whole batch leaves in one send or one TUN write from the
  // producer, as it would unsplit. false: gave up waiting.
  static constexpr std::chrono::microseconds kAwaitMax{200};
  // Only parts behind the producer's own unready part `first` are looked
  // at: nobody can drain (and free) those meanwhile.
  template <typename C>
  static bool AwaitParts(const std::array<C*, kMaxParts>& parts, const std::array<bool, kMaxParts>& handed, int first,
                         int n) {
    return SpinFor(kAwaitMax, [&] {
      for (int i = first + 1; i < n; i++) {
        if (handed[i] && !parts[i]->ready.load(std::memory_order_acquire)) return false;
      }
      return true;
    });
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
        // A producer that still counted us put its chunk without a wake-up.
        if (!item) item = q.TryTake();
      }
      if (!item) item = q.Take();
      if (!item) return;
      work(*item);
    }
  }

  // Dispatch runs a cut batch whose parts have entered their lane
  // (here[i]: still this thread's): the tail parts go to the queue for the
  // workers, the rest is done here with crypt(part), then the producer's
  // parts are marked ready and ready(first) drains the lane. Parts handed
  // to workers that were awake are waited for (AwaitParts) so that the
  // batch leaves whole; a worker that had to be woken is not waited for, it
  // drains the lane itself.
  template <typename C, typename Crypt, typename Ready>
  void Dispatch(std::array<C*, kMaxParts>& parts, std::array<bool, kMaxParts>& here, int n, BoundedQueue<C*>& q,
                Crypt&& crypt, Ready&& ready) {
    std::array<bool, kMaxParts> handed{};
    int n_handed = 0;
    for (int i = n - 1; i >= 1; i--) {
      if (here[i] && q.TryPutQuiet(parts[i])) {
        here[i] = false;
        handed[i] = true;
        n_handed++;
      }
    }
    const bool awake = n_handed > 0 && AfterHandOff(q, n_handed);
    int first = -1;
    for (int i = 0; i < n; i++) {
      if (!here[i]) continue;
      crypt(parts[i]);
      if (first < 0) first = i;
    }
    if (first < 0) return;
    if (awake) (void)AwaitParts(parts, handed, first, n);
    for (int i = first + 1; i < n; i++) {
      if (here[i]) parts[i]->ready.store(true, std::memory_order_release);
    }
    ready(parts[first]);
  }

  int Spinning() const { return spinning_.load(std::memory_order_relaxed); }
  // Handed: chunks producers have handed to the workers so far.
  uint64_t Handed() const { return handed_.load(std::memory_order_relaxed); }

  // Test hook: cut every batch of two or more packets into up to kMaxParts
  // parts and wake workers for them, whether or not any spins.
  std::atomic<bool> force_split{false};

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

// SplitBatch cuts whole's elements into `parts` chunks of about equal size,
// in order: the first stays in `whole`, the others move to containers from
// get() (fewer parts when get gives null). Returns the number of parts
// written to out (out[0] is whole). Containers are reserved for a full batch,
// so nothing allocates.
template <typename C, typename Get>
int SplitBatch(C* whole, int parts, Get&& get, std::array<C*, Crew::kMaxParts>& out) {
  out[0] = whole;
  const size_t n = whole->elems.size();
  parts = std::clamp(parts, 1, static_cast<int>(out.size()));
  int made = 1;
  size_t head_end = n;
  for (int i = 1; i < parts; i++) {
    C* c = get();
    if (c == nullptr) break;
    out[made++] = c;
  }
  if (made == 1) return 1;
  for (int i = made - 1; i >= 1; i--) {
    const size_t begin = n * static_cast<size_t>(i) / static_cast<size_t>(made);
    C* c = out[i];
    c->elems.assign(whole->elems.begin() + static_cast<std::ptrdiff_t>(begin),
                    whole->elems.begin() + static_cast<std::ptrdiff_t>(head_end));
    head_end = begin;
  }
  whole->elems.resize(head_end);
  return made;
}

}  // namespace tervane::device
