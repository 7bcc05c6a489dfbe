// HandshakeArrival is a receive task's side of the handshake path: the
// checks a handshake-class datagram passes where it arrives, before it
// takes a buffer of its own or a place in the handshake queue.
//
//   - Initiations and responses: MAC1 first; a wrong one is dropped here.
//     Under load, MAC2 next: without a valid one the sender gets a cookie
//     reply (within the reply limits, ratelimiter/reply_limiter.h) and the
//     message is dropped; with one, the per-source rate limit, and what
//     passes goes to the queue's priority lane, ahead of anything a flood
//     put in the normal lane. Not under load, what passed MAC1 goes to the
//     normal lane, and the worker makes the load checks if load has begun
//     by the time it takes the message.
//   - Cookie replies: only those that name a running peer's index are kept
//     (priority lane); they answer our own handshakes.
//
// Load: beside the queue's fill level (Device::IsUnderLoad), a receive task
// that refuses initiations for want of a cookie at the rate that would have
// filled the queue to its load mark keeps the device under load, so the
// flood stopped here does not end the load only to be let in again.
//
// Cookie replies are made while the batch is classified (they read the
// message-type values under aSecMux) and sent by EndBatch, after aSecMux is
// released.
//
// Thread-safety: one per receive task, used only by it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/device/device.h"
#include "engine/device/handshake_queue.h"
#include "engine/device/receive_classify.h"

namespace tervane::device {

class HandshakeArrival {
 public:
  explicit HandshakeArrival(Device& dev) : dev_(dev) {}
  HandshakeArrival(const HandshakeArrival&) = delete;
  HandshakeArrival& operator=(const HandshakeArrival&) = delete;

  // BeginBatch starts a batch: the load state and the checker's keys are
  // read once, at its first handshake-class datagram (a batch of transport
  // messages alone costs nothing here).
  void BeginBatch() { batch_started_ = false; }

  // Admit judges one handshake-class message (c.kind == kHandshake) from
  // `ep` for dev (the device this task belongs to, passed again so the
  // lock it requires is named at the call). True: queue it in *lane, with *load_checked telling the worker
  // whether the load checks are done. False: it was dropped or answered
  // here; its buffer stays in the receive slot. A drop's verbose line goes
  // to `lines` within the task's `budget`.
  bool Admit(Device& dev, const Classified& c, const std::shared_ptr<conn::Endpoint>& ep, HandshakeLane* lane,
             bool* load_checked, LineBatch& lines, ClassifyLineBudget& budget) TV_REQUIRES_SHARED(dev.aSecMux_);

  // EndBatch sends the cookie replies of the batch and notes the load it
  // saw. Called with aSecMux released.
  void EndBatch() TV_EXCLUDES(dev_.aSecMux_);

 private:
  struct Reply {
    std::array<uint8_t, MessageCookieReplySize> bytes;
    std::shared_ptr<conn::Endpoint> to;
  };

  // StartBatch reads what BeginBatch left for the first datagram.
  void StartBatch();

  Device& dev_;
  bool batch_started_ = false;
  MacKeys keys_;  // the cookie checker's keys for this batch; wiped by EndBatch
  bool under_load_ = false;
  int64_t now_ns_ = 0;  // monotonic, read once per batch
  std::vector<Reply> replies_;  // of this batch; bounded by the reply limits
  // Refusals for want of a cookie in the current one-second window.
  int64_t window_start_ns_ = 0;
  size_t refused_ = 0;
  size_t refused_this_batch_ = 0;
};

}  // namespace tervane::device
