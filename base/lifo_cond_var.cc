// LifoCondVar (lifo_cond_var.h).
//
// A waiter pushes itself on the stack while it holds mu and then sleeps on
// its own futex word. A notifier that changed the condition under mu pops
// the top waiter, sets its word and wakes it. No wake-up is lost: a waiter
// pushed before the notifier's change is on the stack when the notifier
// looks (both under mu), and once popped it returns whether its futex wait
// has begun or not; a waiter that came after the change saw the condition.
//
// A notifier may call the futex wake after the popped waiter has returned.
// The word was on that thread's stack: the wake then finds nobody, wakes
// whatever waits there now (a spurious wake-up, which every waiter
// re-checks), or fails on memory that is gone; none of it harms.
#include "base/lifo_cond_var.h"

#if defined(__linux__)

#include "base/futex.h"

namespace tervane {

void LifoCondVar::Unlink(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    top_ = w->next;
  }
  if (w->next != nullptr) w->next->prev = w->prev;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void LifoCondVar::WaitFor(Mutex& mu, const long long* timeout_ns) TV_NO_THREAD_SAFETY_ANALYSIS {
  Waiter me;
  {
    MutexLock l(guard_);
    me.next = top_;
    if (top_ != nullptr) top_->prev = &me;
    top_ = &me;
    count_.fetch_add(1, std::memory_order_seq_cst);
  }
  mu.unlock();

  // One futex wait: it ends at the notifier's wake, at the timeout, at a
  // signal, or at once if the word is already set. Any of them returns to
  // the caller, who re-checks its condition.
  if (me.woken.load(std::memory_order_acquire) == 0) FutexWait(&me.woken, 0, timeout_ns);
  if (me.woken.load(std::memory_order_acquire) == 0) {
    MutexLock l(guard_);
    // A notifier may have popped us since the load: then it owns the wake.
    if (me.woken.load(std::memory_order_relaxed) == 0) Unlink(&me);
  }
  mu.lock();
}

void LifoCondVar::Wake(bool all) {
  // The notifier changed the condition under mu, so a waiter pushed before
  // that change is counted here.
  if (count_.load(std::memory_order_seq_cst) == 0) return;
  std::atomic<uint32_t>* word = nullptr;
  {
    MutexLock l(guard_);
    while (top_ != nullptr) {
      Waiter* w = top_;
      Unlink(w);
      // After this store the waiter may return and its frame go away; only
      // the word's address is used from here on.
      w->woken.store(1, std::memory_order_release);
      if (!all) {
        word = &w->woken;
        break;
      }
      // NotifyAll (closing, rare) wakes each under guard_: it needs no
      // list of addresses, and no waiter it woke needs guard_ to return.
      FutexWake(&w->woken, 1);
    }
  }
  if (word != nullptr) FutexWake(word, 1);
}

}  // namespace tervane

#endif
