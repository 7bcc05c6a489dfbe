#include "engine/device/handshake_queue.h"

#include <algorithm>
#include <utility>

#include "base/spin.h"

namespace tervane::device {

void HandshakeQueue::AddWriters(int n) {
  MutexLock l(mu_);
  writers_ += n;
}

void HandshakeQueue::RemoveWriter() {
  bool close_now;
  {
    MutexLock l(mu_);
    close_now = --writers_ == 0;
  }
  if (close_now) Close();
}

void HandshakeQueue::Close() {
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

bool HandshakeQueue::WakeOneLocked() {
  if (idle_ <= waking_) return false;
  if (QueuedLocked() <= static_cast<size_t>(waking_ + polling_)) return false;
  waking_++;
  return true;
}

size_t HandshakeQueue::ShareLocked() {
  // The idle workers include those already woken: they, and the pollers,
  // come for their share too.
  const size_t takers = 1 + static_cast<size_t>(idle_ + polling_);
  return std::clamp<size_t>((QueuedLocked() + takers - 1) / takers, 1, kTakeMax);
}

bool HandshakeQueue::PollLocked() {
  polling_++;
  mu_.unlock();
  const bool came = SpinFor(kPollFor, [this] { return queued_.load(std::memory_order_relaxed) > 0; });
  mu_.lock();
  polling_--;
  return came;
}

bool HandshakeQueue::TryPut(QueueHandshakeElement& e, HandshakeLane l) {
  bool wake;
  {
    MutexLock lk(mu_);
    std::deque<QueueHandshakeElement>& q = lane(l);
    if (closed_ || q.size() >= capacity_) return false;
    q.push_back(std::move(e));
    queued_.store(QueuedLocked(), std::memory_order_relaxed);
    wake = WakeOneLocked();
  }
  // After the unlock, so the woken worker does not block on mu_ at once.
  if (wake) cv_.NotifyOne();
  return true;
}

void HandshakeQueue::SignalBackground() {
  bool wake;
  {
    MutexLock lk(mu_);
    if (closed_ || background_) return;
    background_ = true;
    // A worker at background work, or one that is awake (polling or woken),
    // finds the signal itself.
    wake = !background_running_ && waking_ + polling_ == 0 && idle_ > 0;
    if (wake) waking_++;
  }
  if (wake) cv_.NotifyOne();
}

void HandshakeQueue::EndBackground(bool more) {
  MutexLock lk(mu_);
  background_running_ = false;
  if (more && !closed_) background_ = true;
}

void HandshakeQueue::TakeLocked(std::vector<QueueHandshakeElement>* out, size_t max) {
  for (std::deque<QueueHandshakeElement>& q : lanes_) {
    while (!q.empty() && out->size() < max) {
      out->push_back(std::move(q.front()));
      q.pop_front();
    }
  }
  queued_.store(QueuedLocked(), std::memory_order_relaxed);
}

bool HandshakeQueue::TakeBatch(std::vector<QueueHandshakeElement>* out) {
  out->clear();
  bool wake;
  {
    MutexLock l(mu_);
    if (!closed_ && QueuedLocked() == 0 && !BackgroundReadyLocked()) (void)PollLocked();
    while (!closed_ && QueuedLocked() == 0 && !BackgroundReadyLocked()) {
      idle_++;
      cv_.Wait(mu_);
      idle_--;
      // Whether this was the notification or a spurious wake-up, one fewer
      // is on its way; too few only costs an extra notification later.
      if (waking_ > 0) waking_--;
    }
    if (QueuedLocked() == 0) {
      if (closed_ || !BackgroundReadyLocked()) return false;  // closed and drained
      background_ = false;
      background_running_ = true;
      return true;  // background work: `out` stays empty
    }
    TakeLocked(out, ShareLocked());
    wake = WakeOneLocked();
  }
  if (wake) cv_.NotifyOne();
  return true;
}

bool HandshakeQueue::TryTakeBatch(std::vector<QueueHandshakeElement>* out) {
  out->clear();
  MutexLock l(mu_);
  TakeLocked(out, kTakeMax);
  return !out->empty();
}

size_t HandshakeQueue::Len(HandshakeLane l) {
  MutexLock lk(mu_);
  return lane(l).size();
}

int HandshakeQueue::IdleWorkers() {
  MutexLock l(mu_);
  return idle_;
}

bool HandshakeQueue::IsClosed() {
  MutexLock l(mu_);
  return closed_;
}

}  // namespace tervane::device
