// Turn: which of the readers that share one source (a socket) reads next.
//
// One reader's work on a batch is two steps: receiving it and putting each
// peer's part in that peer's lane, which fixes the batch's place in every
// peer's order; then opening it (or handing it to a crew) and delivering
// it. Only the first must happen one batch at a time. So the readers of a
// source take turns at the first step: the one whose turn it is receives
// and enters a batch, passes the turn on, and opens its batch while
// another reader receives the next. One peer's traffic, which the kernel
// puts on one socket, is then opened on as many cores as the source has
// readers, and its batches keep their order without being handed from
// thread to thread.
//
// A reader waiting for the turn polls for kSpinFor before it sleeps: under
// load the turn comes back within a batch's receive, far sooner than a
// wake-up of a sleeping core. Pass wakes a sleeper only when one sleeps.
// The turn is a role, not a lock over data: its holder may block in the
// source's receive, where the others have nothing to do either.
//
// Thread-safety: all methods are thread-safe; mu_ is a leaf lock.
#pragma once

#include <atomic>
#include <chrono>

#include "base/spin.h"
#include "base/thread_annotations.h"

namespace tervane::device {

class Turn {
 public:
  static constexpr std::chrono::microseconds kSpinFor{50};

  // Take returns true once the caller has the turn, or false, without it,
  // once the turn is closed.
  bool Take() {
    Acquire();
    if (!closed_.load(std::memory_order_relaxed)) return true;
    Pass();  // on to the next reader, which sees it closed too
    return false;
  }

  // Close ends the turn for every reader: the source ended (closed, or
  // failed for good). The caller must hold the turn; readers waiting for
  // it, and every later Take, get false.
  void Close() {
    closed_.store(true, std::memory_order_relaxed);  // published by Pass
    Pass();
  }

  // Pass gives the turn up; the caller must hold it.
  void Pass() {
    held_.store(false, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    MutexLock l(mu_);
    cv_.NotifyOne();
  }

 private:
  void Acquire() {
    if (TryTake()) return;
    if (SpinFor(kSpinFor, [this] { return TryTake(); })) return;
    MutexLock l(mu_);
    // seq_cst: pairs with Pass, which clears held_ before it reads
    // sleepers_; either Pass sees us counted or our TryTake sees it clear.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!TryTake()) cv_.Wait(mu_);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  bool TryTake() {
    // The exchange acquires: the new holder sees everything the last one
    // did with the source. seq_cst throughout for the pairing in Take.
    return !held_.load(std::memory_order_seq_cst) && !held_.exchange(true, std::memory_order_seq_cst);
  }

  std::atomic<bool> held_{false};
  std::atomic<bool> closed_{false};  // written and read only by the holder
  std::atomic<int> sleepers_{0};
  Mutex mu_;
  CondVar cv_;  // the turn may be free (waited on with sleepers_ counted)
};

}  // namespace tervane::device
