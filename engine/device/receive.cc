// The receive path: receive tasks that classify datagrams (removing the
// random prefix of handshake messages when obfuscation is on), handshake
// workers, decryption workers, and the per-peer sequential receiver that
// checks counters and inner source addresses and writes to the TUN device.
//
// Ordering mirrors the send path: the receive task appends each peer's
// batch to the peer's inbound lane before it is opened, here (a small batch,
// or every worker busy) or by a decryption worker; whoever opens the lane's
// head delivers the ready containers from the head (channels.h).

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/device/receive_classify.h"
#include "engine/tun/tun.h"

namespace tervane::device {

namespace {

struct InboundBatch {
  std::shared_ptr<Peer> peer;
  QueueInboundElementsContainer* elems;
};

inline uint16_t getU16BE(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

}  // namespace

// The classification lines are per datagram, so each receive task writes at
// most LinesPerSecond of them: enough to follow a handshake, never a line
// per packet of a flood.
bool ClassifyLineBudget::Take(std::chrono::steady_clock::time_point now) {
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    used_ = 0;
  }
  return used_++ < LinesPerSecond;
}

namespace {

}  // namespace

void Device::RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv) {
  const std::string name = conn::PrettyName(recv);
  log.Verbosef("Routine: receive incoming {} - started", name);
  const int batch = std::max(1, maxBatchSize);
  std::vector<MessageBuffer*> buffers(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch, 0);
  std::vector<std::shared_ptr<conn::Endpoint>> eps(batch);
  std::vector<InboundBatch> batches;
  batches.reserve(batch);
  // The task's own slots wait for the pools; replacements for datagrams
  // kept do not: with the pools at their maximum the datagram is dropped and
  // its slot received into again.
  for (int i = 0; i < batch; i++) {
    buffers[i] = pool.GetMessageBuffer();
    bufs[i] = buffers[i]->data;
  }
  auto refill = [&](int i) {
    MessageBuffer* b = pool.TryGetMessageBuffer();
    if (b == nullptr) return false;
    buffers[i] = b;
    bufs[i] = b->data;
    return true;
  };
  // queueTransport adds a transport message in slot i to its peer's batch,
  // or drops it (unknown index, expired keypair, pools at their maximum).
  auto queueTransport = [&](std::span<uint8_t> msg, int i) {
    IndexTableEntry entry = indexTable.Lookup(getU32LE(msg.data() + MessageTransportOffsetReceiver));
    if (entry.keypair == nullptr || entry.peer == nullptr) {
      metrics.Add(Count::DropUnknownPeer);
      return;
    }
    if (monoNow() - entry.keypair->created > RejectAfterTime) {
      metrics.Add(Count::DropExpiredKeypair);
      return;
    }
    auto it = std::find_if(batches.begin(), batches.end(),
                           [&](const InboundBatch& b) { return b.peer == entry.peer; });
    if (it == batches.end()) {
      QueueInboundElementsContainer* elems = pool.TryGetInboundElementsContainer();
      if (elems == nullptr) {
        metrics.Add(Count::DropQueueFull);
        return;
      }
      batches.push_back({std::move(entry.peer), elems});
      it = batches.end() - 1;
    }
    QueueInboundElement* elem = pool.TryGetInboundElement();
    if (elem == nullptr) {
      metrics.Add(Count::DropQueueFull);
      return;
    }
    MessageBuffer* held = buffers[i];
    if (!refill(i)) {
      pool.PutInboundElement(elem);
      metrics.Add(Count::DropQueueFull);
      return;
    }
    elem->packet = msg;
    elem->buffer = held;
    elem->keypair = std::move(entry.keypair);
    elem->endpoint = eps[i];
    elem->counter = 0;
    it->elems->elems.push_back(elem);
  };

  // The classification logs per datagram (within a budget); its lines leave
  // once per batch.
  LineBatch lines(log);
  ClassifyLineBudget budget;
  int errorsInARow = 0;
  for (;;) {
    auto [count, err] = recv(bufs, sizes, eps);
    if (err) {
      if (err.Is(conn::ErrNetClosed())) break;
      log.PerPacketf("Failed to receive {} packet: {}", name, err);
      if (!conn::IsTemporary(err)) break;
      if (++errorsInARow > 10) break;
      std::this_thread::sleep_for(receiveRetryDelay);
      continue;
    }
    errorsInARow = 0;
    count = std::clamp(count, 0, batch);
    metrics.Add(Count::DatagramsReceived, uint64_t(count));

    {
      // Hold the settings still while this batch is classified.
      ReaderLock aSecLock(aSecMux);
      ClassifyParams params;
      params.aSecOn = isAdvancedSecurityOn();
      std::shared_ptr<const ASecTables> tables;
      if (params.aSecOn) tables = LoadASecTables();
      params.tables = tables.get();
      // Relaxed: the type words cannot change while aSecMux is read-held.
      params.transportType = MessageTransportType.load(std::memory_order_relaxed);
      params.initiationType = MessageInitiationType.load(std::memory_order_relaxed);
      params.responseType = MessageResponseType.load(std::memory_order_relaxed);
      params.cookieReplyType = MessageCookieReplyType.load(std::memory_order_relaxed);

      for (int i = 0; i < count; i++) {
        const size_t n = size_t(std::clamp(sizes[i], 0, int(buffers[i]->data.size())));
        if (n < MinMessageSize) {
          metrics.Add(Count::DropBadLength);
          continue;
        }
        const Classified c = classifyDatagram(buffers[i]->data.first(n), params);
        if (log.verbose && budget.Take(std::chrono::steady_clock::now())) logClassification(lines, c);
        if (c.kind == DatagramKind::kDrop) {
          const bool unknown = c.note == ClassifyNote::kUnknownType || c.note == ClassifyNote::kASecUnknownType;
          metrics.Add(unknown ? Count::DropUnknownType : Count::DropBadLength);
        } else if (c.kind == DatagramKind::kTransport) {
          queueTransport(c.msg, i);
        } else if (c.kind == DatagramKind::kHandshake) {
          MessageBuffer* held = buffers[i];
          if (!refill(i)) {
            metrics.Add(Count::DropQueueFull);
            continue;
          }
          QueueHandshakeElement elem{c.msgType, c.msg, eps[i], held};
          // A full queue drops the datagram; its buffer goes back.
          if (!queue.handshake.c.TryPut(elem)) {
            pool.PutMessageBuffer(held);
            metrics.Add(Count::DropQueueFull);
          }
        }
      }
    }

    lines.Flush();

    for (InboundBatch& b : batches) b.peer->queueInbound(b.elems);
    batches.clear();
  }

  for (int i = 0; i < batch; i++) pool.PutMessageBuffer(buffers[i]);
  log.Verbosef("Routine: receive incoming {} - stopped", name);
  queue.decryption.RemoveWriter();
  queue.handshake.RemoveWriter();
  net.stopping.Done();
}

void Device::logClassification(LineBatch& lines, const Classified& c) {
  if (!isAdvancedSecurityOn()) {
    lines.Verbosef("ASec: isAdvancedSecurityOff");
  } else if (c.assumed) {
    lines.Verbosef("ASec: isAdvancedSecurityOn - assumedMsgType={}, msgType={}, junkSize={}", c.assumedType,
                   c.note == ClassifyNote::kLinedUpOther ? ~c.assumedType : c.msgType, c.junkSize);
  }
  switch (c.note) {
    case ClassifyNote::kNone:
      break;
    case ClassifyNote::kLinedUpOther:
      lines.Verbosef("Transport packet lined up with another msg type");
      break;
    case ClassifyNote::kASecUnknownType:
      lines.Verbosef("ASec: Received message with unknown type");
      break;
    case ClassifyNote::kUnknownType:
      lines.Verbosef("Received message with unknown type: {}", c.msgType);
      break;
  }
}

void openInbound(QueueInboundElementsContainer* elems) {
  std::array<uint8_t, 12> nonce{};
  for (QueueInboundElement* elem : elems->elems) {
    elem->counter = getU64LE(elem->packet.data() + MessageTransportOffsetCounter);
    putU64LE(nonce.data() + 4, elem->counter);
    const std::span<uint8_t> content = elem->packet.subspan(MessageTransportOffsetContent);
    size_t n = 0;
    if (elem->keypair->receive.Open(content, &n, nonce, content)) {
      elem->packet = content.first(n);
    } else {
      elem->failed = true;
    }
  }
}

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker {} - started", id);
  while (auto taken = queue.decryption.c.Take()) {
    QueueInboundElementsContainer* elems = *taken;
    openInbound(elems);
    // As in RoutineEncryption: the container keeps the peer alive until it
    // is ready, our reference from then on.
    std::shared_ptr<Peer> peer = elems->peer->shared_from_this();
    peer->inboundReady(elems);
  }
  log.Verbosef("Routine: decryption worker {} - stopped", id);
}

void Peer::queueInbound(QueueInboundElementsContainer* elems) {
  Device* dev = device;
  if (elems->elems.empty()) {
    dev->pool.ReleaseInbound(elems);
    return;
  }
  // Counted before the running check (see queueOutbound).
  stopping.Add(1);
  if (!isRunning.load(std::memory_order_acquire)) {
    dev->pool.ReleaseInbound(elems);
    stopping.Done();
    return;
  }
  size_t bytes = 0;
  for (const QueueInboundElement* elem : elems->elems) bytes += elem->packet.size();
  elems->peer = this;
  // As the TUN reader does (queueOutbound), the receive task waits a little
  // for room: meanwhile the socket's receive buffer holds what arrives.
  std::chrono::nanoseconds waited{0};
  while (!queue.inbound.Push(elems, bytes)) {
    if (waited >= LaneWaitMax || !isRunning.load(std::memory_order_acquire)) {
      dev->metrics.Add(Count::DropQueueFull, elems->elems.size());
      dev->pool.ReleaseInbound(elems);
      stopping.Done();
      return;
    }
    std::this_thread::sleep_for(LaneRetryPause);
    waited += LaneRetryPause;
  }
  // As on the send path: small batches, and any batch while the workers'
  // queue is full or gone, are opened and delivered on this thread.
  if (elems->elems.size() > InlineBatchMax && dev->queue.decryption.c.TryPut(elems)) return;
  openInbound(elems);
  inboundReady(elems);
}

void Peer::inboundReady(QueueInboundElementsContainer* elems) {
  // Release pairs with the lane's acquire load.
  elems->ready.store(true, std::memory_order_release);
  queue.inbound.Run([this](QueueInboundElementsContainer* c) {
    deliverContainer(c);
    // Last: once the count reaches zero a Stop may finish.
    stopping.Done();
  });
}

void Peer::deliverContainer(QueueInboundElementsContainer* elems) {
  Device* dev = device;
  // Reused per thread: a lane's deliveries run on whichever worker drains it.
  thread_local std::vector<std::span<uint8_t>> bufs;
  bufs.clear();

  QueueInboundElement* tail = nullptr;
  bool dataPacketReceived = false;
  uint64_t rxBytesLen = 0;
  for (QueueInboundElement* elem : elems->elems) {
    if (elem->failed) {
      dev->metrics.Add(Count::DropDecryptFailed);
      continue;
    }
    if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, RejectAfterNonce)) {
      dev->metrics.Add(Count::DropReplayed);
      continue;
    }

    tail = elem;
    if (ReceivedWithKeypair(elem->keypair.get())) {
      SetEndpointFromPacket(elem->endpoint);
      timersHandshakeComplete();
      HandshakeCompleted(*dev, metrics);
      SendStagedPackets();
    }
    rxBytesLen += elem->packet.size() + MinMessageSize;

    if (elem->packet.empty()) {
      dev->log.PerPacketf("{} - Receiving keepalive packet", *this);
      continue;
    }
    dataPacketReceived = true;

    std::span<uint8_t> packet = elem->packet;
    size_t length;
    switch (packet[0] >> 4) {
      case 4: {
        length = packet.size() < 20 ? 0 : getU16BE(packet.data() + IPv4offsetTotalLength);
        if (length < 20 || length > packet.size()) {
          dev->metrics.Add(Count::DropBadLength);
          continue;
        }
        packet = packet.first(length);
        if (dev->allowedips.Lookup(packet.subspan(IPv4offsetSrc, 4)) != this) {
          dev->log.PerPacketf("IPv4 packet with disallowed source address from {}", *this);
          dev->metrics.Add(Count::DropDisallowedSource);
          continue;
        }
        break;
      }
      case 6: {
        // size_t: 40 + 65535 must not wrap.
        length = packet.size() < 40 ? ~size_t(0) : size_t(getU16BE(packet.data() + IPv6offsetPayloadLength)) + 40;
        if (length > packet.size()) {
          dev->metrics.Add(Count::DropBadLength);
          continue;
        }
        packet = packet.first(length);
        if (dev->allowedips.Lookup(packet.subspan(IPv6offsetSrc, 16)) != this) {
          dev->log.PerPacketf("IPv6 packet with disallowed source address from {}", *this);
          dev->metrics.Add(Count::DropDisallowedSource);
          continue;
        }
        break;
      }
      default:
        dev->log.PerPacketf("Packet with invalid IP version from {}", *this);
        dev->metrics.Add(Count::DropUnknownType);
        continue;
    }
    // The TUN write takes the packet behind 16 bytes of headroom: the
    // transport header in front of the plaintext.
    const size_t at = size_t(packet.data() - elem->buffer->data.data());
    bufs.push_back(elem->buffer->data.subspan(at - MessageTransportOffsetContent,
                                              MessageTransportOffsetContent + length));
  }

  rxBytes.fetch_add(rxBytesLen, std::memory_order_relaxed);
  if (tail != nullptr) {
    SetEndpointFromPacket(tail->endpoint);
    keepKeyFreshReceiving();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (dataPacketReceived) timersDataReceived();
  if (!bufs.empty()) {
    // Every packet here passed its Poly1305 tag: its checksums are the
    // sender's, and need no second look.
    auto [written, err] = dev->tun.device->WriteBatch(bufs, int(MessageTransportOffsetContent),
                                                      tun::WriteOptions{.checksumsVerified = true});
    if (err && !dev->isClosed()) dev->log.Errorf("Failed to write packets to TUN device: {}", err);
  }
  dev->pool.ReleaseInbound(elems);
  bufs.clear();
}

namespace {

// What a handshake step leaves to do once aSecMux is released: nothing, a
// datagram to send (a cookie reply or a handshake response), or for a
// consumed response the keepalive that also sends what was staged.
struct HandshakeOutcome {
  enum { kNone, kCookieReply, kResponse, kKeepalive } what = kNone;
  std::shared_ptr<Peer> peer;
  std::vector<uint8_t> response;
  std::array<uint8_t, MessageCookieReplySize> cookie{};
};

// decideHandshake is one handshake worker step up to the point where a
// datagram is ready to leave: everything that reads the obfuscation settings.
HandshakeOutcome decideHandshake(Device& device, const QueueHandshakeElement& elem)
    TV_REQUIRES_SHARED(device.aSecMux) {
  const Logger& log = device.log;
  HandshakeOutcome out;
  // Relaxed: stable while aSecMux is read-held.
  const uint32_t t = elem.msgType;
  if (t == MessageCookieReplyType.load(std::memory_order_relaxed)) {
    MessageCookieReply reply;
    if (!reply.unmarshal(elem.packet)) {
      log.PerPacketf("Failed to decode cookie reply");
      return out;
    }
    IndexTableEntry entry = device.indexTable.Lookup(reply.Receiver);
    if (entry.peer == nullptr || !entry.peer->isRunning.load(std::memory_order_acquire)) {
      device.metrics.Add(Count::DropUnknownPeer);
      return out;
    }
    log.PerPacketf("Receiving cookie response from {}", elem.endpoint->DstToString());
    if (!entry.peer->cookieGenerator.ConsumeReply(reply)) {
      log.PerPacketf("Could not decrypt invalid cookie response");
    }
    return out;
  }

  const bool isInitiation = t == MessageInitiationType.load(std::memory_order_relaxed);
  const bool isResponse = t == MessageResponseType.load(std::memory_order_relaxed);
  if (!isInitiation && !isResponse) {
    log.Errorf("Invalid packet ended up in the handshake queue");
    return out;
  }

  // Cheap checks first: MAC1, then the cookie and the rate limit, all before
  // any Curve25519 work.
  if (!device.cookieChecker.CheckMAC1(elem.packet)) {
    log.PerPacketf("Received packet with invalid mac1");
    device.metrics.Add(Count::DropInvalidMAC);
    return out;
  }
  if (device.IsUnderLoad()) {
    const conn::DstBytes src = elem.endpoint->DstToBytes();
    if (!device.cookieChecker.CheckMAC2(elem.packet, src.span())) {
      if (!device.CreateHandshakeCookie(elem, &out.cookie)) out.what = HandshakeOutcome::kCookieReply;
      return out;
    }
    const conn::Addr ip = elem.endpoint->DstIP();
    if (!device.rate.limiter.Allow(ip.bytes(), ip.zone())) {
      device.metrics.Add(Count::DropRateLimited);
      return out;
    }
  }

  if (isInitiation) {
    MessageInitiation msg;
    if (!msg.unmarshal(elem.packet)) {
      log.Errorf("Failed to decode initiation message");
      return out;
    }
    std::shared_ptr<Peer> peer = device.ConsumeMessageInitiation(msg);
    if (peer == nullptr) {
      log.PerPacketf("Received invalid initiation message from {}", elem.endpoint->DstToString());
      device.metrics.Add(Count::DropInvalidHandshake);
      return out;
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    log.PerPacketf("{} - Received handshake initiation", *peer);
    peer->rxBytes.fetch_add(MessageInitiationSize, std::memory_order_relaxed);
    if (!device.CreateHandshakeResponse(*peer, &out.response)) {
      out.what = HandshakeOutcome::kResponse;
      out.peer = std::move(peer);
    }
    return out;
  }

  MessageResponse msg;
  if (!msg.unmarshal(elem.packet)) {
    log.Errorf("Failed to decode response message");
    return out;
  }
  std::shared_ptr<Peer> peer = device.ConsumeMessageResponse(msg);
  if (peer == nullptr) {
    log.PerPacketf("Received invalid response message from {}", elem.endpoint->DstToString());
    device.metrics.Add(Count::DropInvalidHandshake);
    return out;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  log.PerPacketf("{} - Received handshake response", *peer);
  peer->rxBytes.fetch_add(MessageResponseSize, std::memory_order_relaxed);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  Error err = peer->BeginSymmetricSession();
  if (err) {
    log.Errorf("{} - Failed to derive keypair: {}", *peer, err);
    return out;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  HandshakeCompleted(device, peer->metrics);
  out.what = HandshakeOutcome::kKeepalive;
  out.peer = std::move(peer);
  return out;
}

}  // namespace

// aSecMux is read-held only while the message is judged and the answer
// built; the send happens after, so a full socket buffer never holds up a
// configuration change, and nothing the send path calls (an initiation
// takes aSecMux for its junk) runs while this task already holds it.
void Device::handleHandshakeMessage(const QueueHandshakeElement& elem) {
  HandshakeOutcome out;
  {
    ReaderLock l(aSecMux);
    out = decideHandshake(*this, elem);
  }
  switch (out.what) {
    case HandshakeOutcome::kNone:
      break;
    case HandshakeOutcome::kCookieReply:
      sendCookieReply(out.cookie, *elem.endpoint);
      break;
    case HandshakeOutcome::kResponse:
      (void)out.peer->SendHandshakeResponsePacket(out.response);  // logged by the callee
      break;
    case HandshakeOutcome::kKeepalive:
      // Also sends what was staged while the handshake ran.
      out.peer->SendKeepalive();
      break;
  }
}

void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker {} - started", id);
  while (auto elem = queue.handshake.c.Take()) {
    handleHandshakeMessage(*elem);
    pool.PutMessageBuffer(elem->buffer);
  }
  log.Verbosef("Routine: handshake worker {} - stopped", id);
  queue.encryption.RemoveWriter();
}

void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (keypair != nullptr && keypair->isInitiator && device->monoNow() - keypair->created > LastMinuteRekeyTime) {
    timers.sentLastMinuteHandshake.store(true, std::memory_order_relaxed);
    (void)SendHandshakeInitiation(false);  // logs its own failure; the retransmit timer retries
  }
}

}  // namespace tervane::device
