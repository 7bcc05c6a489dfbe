// HandshakeQueue carries handshake-class messages from the receive tasks to
// the handshake workers, in two bounded lanes:
//   - kPriority: messages that already passed every check a worker would
//     make before the Curve25519 work (a valid MAC2 and the per-source rate
//     limit under load), and cookie replies to our own handshakes. Taken
//     first, so a flood in the other lane never holds them up or pushes
//     them out.
//   - kNormal: messages that passed MAC1 while the device was not under
//     load. Its length is the device's load indicator.
// Each lane holds at most `capacity` messages; a put into a full lane
// fails and the message stays with the caller.
//
// Spreading: a worker takes its share of what is queued, the queue divided
// by itself and the workers idle at that moment (at least one message, at
// most kTakeMax), so a burst runs on as many cores as are free instead of
// queueing behind one worker while others sleep; a worker alone with a
// backlog takes kTakeMax and runs them to completion.
//
// Wake-ups: a put wakes an idle worker only when more messages wait than
// workers are already on their way to them (woken and not yet taken up, or
// polling); a worker that leaves messages behind wakes one more under the
// same rule. So a burst costs one wake-up per worker it needs, not one per
// message, and no worker is woken for a message another will take.
//
// Polling: waking a sleeping core costs 40-150 us, several initiations' worth
// of arrivals at a high rate. A worker that finds the queue empty right
// after a batch polls it for up to kPollFor before it sleeps, so while
// handshakes flow the workers that just finished pick up the next ones
// without a wake-up; when they stop, each worker spends kPollFor once.
//
// Background work: SignalBackground marks work the workers do when no
// message waits (the device's pending static-static secrets). TakeBatch
// hands it to one worker as an empty batch, and that worker reports with
// EndBackground whether it left some. Until then no other worker takes it
// or is woken for it, so background work runs on at most one worker at a
// time, always after the messages, and a caller that signals often (a set
// adding many peers) wakes nobody.
//
// Closing: the queue starts with one writer (the device) and closes when
// the last writer leaves; TakeBatch then drains what is left before it
// reports the end.
//
// Thread-safety: all methods are thread-safe. mu_ is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/lifo_cond_var.h"
#include "base/thread_annotations.h"

namespace tervane::conn {
class Endpoint;
}  // namespace tervane::conn

namespace tervane::device {

struct MessageBuffer;

// QueueHandshakeElement is a handshake-class message travelling by value to
// the handshake workers; it owns `buffer`.
struct QueueHandshakeElement {
  uint32_t msgType = 0;
  std::span<uint8_t> packet;  // the message with any prefix removed
  std::shared_ptr<conn::Endpoint> endpoint;
  MessageBuffer* buffer = nullptr;
  // Set when the receive task has already made the load checks (MAC2 and
  // the rate limit) for this message: the worker does not repeat them.
  bool load_checked = false;
};

enum class HandshakeLane { kPriority = 0, kNormal = 1 };

class HandshakeQueue {
 public:
  static constexpr size_t kTakeMax = 8;
  static constexpr std::chrono::microseconds kPollFor{50};

  explicit HandshakeQueue(size_t capacity) : capacity_(capacity) {}
  HandshakeQueue(const HandshakeQueue&) = delete;
  HandshakeQueue& operator=(const HandshakeQueue&) = delete;

  void AddWriters(int n) TV_EXCLUDES(mu_);
  // RemoveWriter closes the queue when the last writer leaves.
  void RemoveWriter() TV_EXCLUDES(mu_);
  void Close() TV_EXCLUDES(mu_);

  // TryPut appends e to `lane` unless it is full or the queue closed; it
  // moves from e only on success.
  bool TryPut(QueueHandshakeElement& e, HandshakeLane lane) TV_EXCLUDES(mu_);
  // SignalBackground: see Background work above. Wakes one idle worker if
  // none is awake to see it and none is at background work.
  void SignalBackground() TV_EXCLUDES(mu_);
  // EndBackground: the worker handed background work is done with its
  // share; `more` when it left some (it takes it again after the messages).
  void EndBackground(bool more) TV_EXCLUDES(mu_);

  // TakeBatch waits for messages and moves this worker's share of them (1
  // to kTakeMax) into `out` (cleared first), the priority lane's first.
  // With no message but background work signalled, it takes the signal and
  // returns true with `out` empty. False once the queue is closed and
  // drained.
  bool TakeBatch(std::vector<QueueHandshakeElement>* out) TV_EXCLUDES(mu_);
  // TryTakeBatch is TakeBatch without waiting: false when nothing is queued.
  bool TryTakeBatch(std::vector<QueueHandshakeElement>* out) TV_EXCLUDES(mu_);

  // Len is the number of messages in one lane.
  size_t Len(HandshakeLane lane = HandshakeLane::kNormal) TV_EXCLUDES(mu_);
  size_t Capacity() const { return capacity_; }
  // IdleWorkers: workers asleep in TakeBatch (for tests).
  int IdleWorkers() TV_EXCLUDES(mu_);
  bool IsClosed() TV_EXCLUDES(mu_);

 private:
  std::deque<QueueHandshakeElement>& lane(HandshakeLane l) TV_REQUIRES(mu_) {
    return lanes_[static_cast<size_t>(l)];
  }
  size_t QueuedLocked() TV_REQUIRES(mu_) { return lanes_[0].size() + lanes_[1].size(); }
  // TakeLocked moves up to `max` messages into *out.
  void TakeLocked(std::vector<QueueHandshakeElement>* out, size_t max) TV_REQUIRES(mu_);
  // ShareLocked: how many one worker takes now (see Spreading above).
  size_t ShareLocked() TV_REQUIRES(mu_);
  // WakeOneLocked: true when the caller must notify one waiter after
  // unlocking (an idle worker exists and more messages wait than workers
  // are on their way to them).
  bool WakeOneLocked() TV_REQUIRES(mu_);
  bool BackgroundReadyLocked() TV_REQUIRES(mu_) { return background_ && !background_running_; }
  // PollLocked: polls queued_ for up to kPollFor with mu_ released; true
  // when messages came meanwhile.
  bool PollLocked() TV_REQUIRES(mu_);

  const size_t capacity_;
  Mutex mu_;
  // The workers are interchangeable: the one idle the shortest time is
  // woken (LifoCondVar).
  LifoCondVar cv_;
  std::deque<QueueHandshakeElement> lanes_[2] TV_GUARDED_BY(mu_);
  int writers_ TV_GUARDED_BY(mu_) = 1;
  bool closed_ TV_GUARDED_BY(mu_) = false;
  bool background_ TV_GUARDED_BY(mu_) = false;          // signalled, not yet taken
  bool background_running_ TV_GUARDED_BY(mu_) = false;  // taken, not yet ended
  int idle_ TV_GUARDED_BY(mu_) = 0;     // workers waiting in TakeBatch
  int waking_ TV_GUARDED_BY(mu_) = 0;   // notifications sent, not yet taken up
  int polling_ TV_GUARDED_BY(mu_) = 0;  // workers in PollLocked
  // Both lanes' length, written under mu_ and read without it by pollers.
  std::atomic<size_t> queued_{0};
};

}  // namespace tervane::device
