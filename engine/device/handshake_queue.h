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
// Wake-ups: a worker takes up to kTakeMax messages per wait, and a put
// wakes a worker only when one is idle and no wake-up is already on its
// way; a worker that leaves messages behind wakes the next idle one. So a
// burst costs one wake-up per worker it needs, not one per message.
//
// Closing: the queue starts with one writer (the device) and closes when
// the last writer leaves; TakeBatch then drains what is left before it
// reports the end.
//
// Thread-safety: all methods are thread-safe. mu_ is a leaf.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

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

  // TakeBatch waits for messages and moves up to kTakeMax of them into
  // `out` (cleared first), the priority lane's first. False once the queue
  // is closed and drained.
  bool TakeBatch(std::vector<QueueHandshakeElement>* out) TV_EXCLUDES(mu_);
  // TryTakeBatch is TakeBatch without waiting: false when nothing is queued.
  bool TryTakeBatch(std::vector<QueueHandshakeElement>* out) TV_EXCLUDES(mu_);

  // Len is the number of messages in one lane.
  size_t Len(HandshakeLane lane = HandshakeLane::kNormal) TV_EXCLUDES(mu_);
  size_t Capacity() const { return capacity_; }
  bool IsClosed() TV_EXCLUDES(mu_);

 private:
  std::deque<QueueHandshakeElement>& lane(HandshakeLane l) TV_REQUIRES(mu_) {
    return lanes_[static_cast<size_t>(l)];
  }
  size_t QueuedLocked() TV_REQUIRES(mu_) { return lanes_[0].size() + lanes_[1].size(); }
  void TakeLocked(std::vector<QueueHandshakeElement>* out) TV_REQUIRES(mu_);
  // WakeOneLocked: true when the caller must notify one waiter after
  // unlocking (an idle worker exists and none is being woken).
  bool WakeOneLocked() TV_REQUIRES(mu_);

  const size_t capacity_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<QueueHandshakeElement> lanes_[2] TV_GUARDED_BY(mu_);
  int writers_ TV_GUARDED_BY(mu_) = 1;
  bool closed_ TV_GUARDED_BY(mu_) = false;
  int idle_ TV_GUARDED_BY(mu_) = 0;   // workers waiting in TakeBatch
  int waking_ TV_GUARDED_BY(mu_) = 0; // notifications sent, not yet taken up
};

}  // namespace tervane::device
