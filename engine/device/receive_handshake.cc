// The handshake side of the receive path: the checks a handshake-class
// datagram passes where it arrives (HandshakeArrival, run by the receive
// tasks), and the handshake workers that consume initiations and responses
// and answer them.
//
// A flood of handshake messages is refused at arrival for the price of one
// keyed hash (two under load) and, within the reply limits, a cookie reply:
// it never takes a buffer or a queue slot, so the receive tasks keep up and
// transport packets behind it are not held up. What reaches the queue is
// either proven (a valid MAC2 under load: priority lane) or arrived while
// the device was not under load (normal lane).

#include <algorithm>
#include <array>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/handshake_arrival.h"
#include "engine/device/peer.h"

namespace tervane::device {

// ---- At arrival ----

void HandshakeArrival::StartBatch() {
  batch_started_ = true;
  under_load_ = dev_.IsUnderLoad();
  now_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count();
  dev_.cookieChecker_.Snapshot(&keys_);
  refused_this_batch_ = 0;
}

bool HandshakeArrival::Admit(Device& dev, const Classified& c, const std::shared_ptr<conn::Endpoint>& ep,
                             HandshakeLane* lane, bool* load_checked, LineBatch& lines, ClassifyLineBudget& budget) {
  if (!batch_started_) StartBatch();
  // Relaxed: the type words cannot change while aSecMux is read-held.
  if (c.msgType == MessageCookieReplyType.load(std::memory_order_relaxed)) {
    // Only a reply that names one of our running handshakes is worth a
    // worker's time; the worker looks it up again under its own checks.
    IndexTableEntry entry = dev.indexTable().Lookup(GetU32LE(c.msg.data() + 4));
    if (entry.peer == nullptr || !entry.peer->isRunning()) {
      dev.metrics().Add(Count::DropUnknownPeer);
      return false;
    }
    *lane = HandshakeLane::kPriority;
    *load_checked = true;
    return true;
  }
  if (!keys_.CheckMAC1(c.msg)) {
    if (dev.log().verbose && budget.Take(std::chrono::steady_clock::now())) {
      lines.Verbosef("Received packet with invalid mac1");
    }
    dev.metrics().Add(Count::DropInvalidMAC);
    return false;
  }
  if (!under_load_) {
    *lane = HandshakeLane::kNormal;
    *load_checked = false;
    return true;
  }
  const conn::DstBytes src = ep->DstToBytes();
  if (!keys_.CheckMAC2(c.msg, src.span())) {
    refused_this_batch_++;
    if (!dev.AllowCookieReply(*ep, now_ns_)) return false;
    Reply r;
    const QueueHandshakeElement view{c.msgType, c.msg, ep, nullptr, false};
    if (!dev.CreateHandshakeCookie(view, &r.bytes)) {
      r.to = ep;
      replies_.push_back(std::move(r));
    }
    return false;
  }
  const conn::Addr ip = ep->DstIP();
  if (!dev.rate_.limiter.Allow(ip.bytes(), ip.zone())) {
    dev.metrics().Add(Count::DropRateLimited);
    return false;
  }
  *lane = HandshakeLane::kPriority;
  *load_checked = true;
  return true;
}

void HandshakeArrival::EndBatch() {
  if (!batch_started_) return;
  batch_started_ = false;
  keys_.Clear();
  for (const Reply& r : replies_) dev_.SendCookieReply(r.bytes, *r.to);
  replies_.clear();
  if (refused_this_batch_ == 0) return;
  if (now_ns_ - window_start_ns_ >= std::chrono::nanoseconds(UnderLoadAfterTime).count()) {
    window_start_ns_ = now_ns_;
    refused_ = 0;
  }
  refused_ += refused_this_batch_;
  if (refused_ >= dev_.RefusalsForLoad()) dev_.NoteHandshakeLoad();
}

bool Device::AllowCookieReply(const conn::Endpoint& ep, int64_t mono_now_ns) {
  const conn::Addr ip = ep.DstIP();
  if (rate_.cookie_replies.Allow(ip.bytes(), mono_now_ns)) return true;
  metrics_.Add(Count::DropRateLimited);
  return false;
}

bool Device::AllowCookieReply(const conn::Endpoint& ep) {
  return AllowCookieReply(ep, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

// ---- Handshake workers ----

// What a handshake step leaves to do once aSecMux is released: nothing, a
// datagram to send (a cookie reply or a handshake response), or for a
// consumed response the keepalive that also sends what was staged.
struct HandshakeOutcome {
  enum { kNone, kCookieReply, kResponse, kKeepalive } what = kNone;
  std::shared_ptr<Peer> peer;
  std::vector<uint8_t> response;
  std::array<uint8_t, MessageCookieReplySize> cookie{};
};

// DecideHandshake is one handshake worker step up to the point where a
// datagram is ready to leave: everything that reads the obfuscation settings.
HandshakeOutcome DecideHandshake(Device& device, const QueueHandshakeElement& elem)
    TV_REQUIRES_SHARED(device.aSecMux_) {
  const Logger& log = device.log();
  HandshakeOutcome out;
  // Relaxed: stable while aSecMux is read-held.
  const uint32_t t = elem.msgType;
  if (t == MessageCookieReplyType.load(std::memory_order_relaxed)) {
    MessageCookieReply reply;
    if (!reply.Unmarshal(elem.packet)) {
      log.PerPacketf("Failed to decode cookie reply");
      return out;
    }
    IndexTableEntry entry = device.indexTable().Lookup(reply.Receiver);
    if (entry.peer == nullptr || !entry.peer->isRunning()) {
      device.metrics().Add(Count::DropUnknownPeer);
      return out;
    }
    log.PerPacketf("Receiving cookie response from {}", elem.endpoint->DstToString());
    if (!entry.peer->cookieGenerator().ConsumeReply(reply)) {
      log.PerPacketf("Could not decrypt invalid cookie response");
    }
    return out;
  }

  const bool is_initiation = t == MessageInitiationType.load(std::memory_order_relaxed);
  const bool is_response = t == MessageResponseType.load(std::memory_order_relaxed);
  if (!is_initiation && !is_response) {
    log.Errorf("Invalid packet ended up in the handshake queue");
    return out;
  }

  // MAC1 was checked where the datagram arrived (HandshakeArrival); so were
  // the cookie and the rate limit when the device was under load then. A
  // message queued before the load began gets them here, still before any
  // Curve25519 work.
  if (!elem.load_checked && device.IsUnderLoad()) {
    const conn::DstBytes src = elem.endpoint->DstToBytes();
    if (!device.cookieChecker_.CheckMAC2(elem.packet, src.span())) {
      if (device.AllowCookieReply(*elem.endpoint) && !device.CreateHandshakeCookie(elem, &out.cookie)) {
        out.what = HandshakeOutcome::kCookieReply;
      }
      return out;
    }
    const conn::Addr ip = elem.endpoint->DstIP();
    if (!device.rate_.limiter.Allow(ip.bytes(), ip.zone())) {
      device.metrics().Add(Count::DropRateLimited);
      return out;
    }
  }

  if (is_initiation) {
    MessageInitiation msg;
    if (!msg.Unmarshal(elem.packet)) {
      log.Errorf("Failed to decode initiation message");
      return out;
    }
    std::shared_ptr<Peer> peer = device.ConsumeMessageInitiation(msg);
    if (peer == nullptr) {
      log.PerPacketf("Received invalid initiation message from {}", elem.endpoint->DstToString());
      device.metrics().Add(Count::DropInvalidHandshake);
      return out;
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    log.PerPacketf("{} - Received handshake initiation", *peer);
    peer->AddRxBytes(MessageInitiationSize);
    if (!device.CreateHandshakeResponse(*peer, &out.response)) {
      out.what = HandshakeOutcome::kResponse;
      out.peer = std::move(peer);
    }
    return out;
  }

  MessageResponse msg;
  if (!msg.Unmarshal(elem.packet)) {
    log.Errorf("Failed to decode response message");
    return out;
  }
  std::shared_ptr<Peer> peer = device.ConsumeMessageResponse(msg);
  if (peer == nullptr) {
    log.PerPacketf("Received invalid response message from {}", elem.endpoint->DstToString());
    device.metrics().Add(Count::DropInvalidHandshake);
    return out;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  log.PerPacketf("{} - Received handshake response", *peer);
  peer->AddRxBytes(MessageResponseSize);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  Error err = peer->BeginSymmetricSession();
  if (err) {
    log.Errorf("{} - Failed to derive keypair: {}", *peer, err);
    return out;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  HandshakeCompleted(device, peer->metrics());
  out.what = HandshakeOutcome::kKeepalive;
  out.peer = std::move(peer);
  return out;
}

// aSecMux is read-held only while the message is judged and the answer
// built; the send happens after, so a full socket buffer never holds up a
// configuration change, and nothing the send path calls (an initiation
// takes aSecMux for its junk) runs while this task already holds it.
bool Device::HandleHandshakeMessage(const QueueHandshakeElement& elem) {
  HandshakeOutcome out;
  {
    ReaderLock l(aSecMux_);
    out = DecideHandshake(*this, elem);
  }
  switch (out.what) {
    case HandshakeOutcome::kNone:
      break;
    case HandshakeOutcome::kCookieReply:
      SendCookieReply(out.cookie, *elem.endpoint);
      break;
    case HandshakeOutcome::kResponse:
      (void)out.peer->SendHandshakeResponsePacket(out.response);  // logged by the callee
      break;
    case HandshakeOutcome::kKeepalive:
      // Also sends what was staged while the handshake ran.
      out.peer->SendKeepalive();
      break;
  }
  return out.what == HandshakeOutcome::kResponse;
}

void Device::RoutineHandshake(int id) {
  log_.Verbosef("Routine: handshake worker {} - started", id);
  std::vector<QueueHandshakeElement> batch;
  batch.reserve(HandshakeQueue::kTakeMax);
  while (queue_.handshake.TakeBatch(&batch)) {
    // An empty batch is the background work: a few secrets at a time, so a
    // message that arrives meanwhile waits at most a few X25519s.
    if (batch.empty()) {
      queue_.handshake.EndBackground(DeriveSomeStaticStatic());
      continue;
    }
    for (QueueHandshakeElement& elem : batch) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool answered = HandleHandshakeMessage(elem);
      pool_.PutMessageBuffer(elem.buffer);
      if (!answered) continue;
      // The running average of an answered initiation's cost (weight
      // 1/16), for RefusalsForLoad; a lost update between workers costs
      // nothing.
      const int64_t cost = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - t0).count();
      const int64_t avg = rate_.handshake_cost_ns.load(std::memory_order_relaxed);
      rate_.handshake_cost_ns.store(avg == 0 ? cost : avg + (cost - avg) / 16, std::memory_order_relaxed);
    }
  }
  log_.Verbosef("Routine: handshake worker {} - stopped", id);
  queue_.encryption.RemoveWriter();
}

}  // namespace tervane::device
