// The receive path: receive tasks that classify datagrams (removing the
// random prefix of handshake messages when obfuscation is on), handshake
// workers, decryption workers, and the per-peer sequential receiver that
// checks counters and inner source addresses and writes to the TUN device.
//
// Ordering mirrors the send path: the receive task locks each inbound
// container before queueing it to the peer and to the decryption workers; the
// worker unlocks it once every element is opened; the sequential receiver
// locks it before reading it.

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/tun/tun.h"

namespace tervane::device {

namespace {

struct InboundBatch {
  std::shared_ptr<Peer> peer;
  QueueInboundElementsContainer* elems;
};

inline uint16_t getU16BE(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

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
  auto refill = [&](int i) {
    buffers[i] = pool.GetMessageBuffer();
    bufs[i] = std::span<uint8_t>(buffers[i]->data);
  };
  for (int i = 0; i < batch; i++) refill(i);

  // The classification logs per datagram; its lines leave once per batch.
  LineBatch lines(log);
  int errorsInARow = 0;
  for (;;) {
    auto [count, err] = recv(bufs, sizes, eps);
    if (err) {
      if (err.Is(conn::ErrNetClosed())) break;
      log.Verbosef("Failed to receive {} packet: {}", name, err);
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
      const bool aSecOn = isAdvancedSecurityOn();
      std::shared_ptr<const ASecTables> tables;
      if (aSecOn) tables = LoadASecTables();
      // Relaxed: the type words cannot change while aSecMux is read-held.
      const uint32_t transportType = MessageTransportType.load(std::memory_order_relaxed);
      const uint32_t initiationType = MessageInitiationType.load(std::memory_order_relaxed);
      const uint32_t responseType = MessageResponseType.load(std::memory_order_relaxed);
      const uint32_t cookieReplyType = MessageCookieReplyType.load(std::memory_order_relaxed);

      for (int i = 0; i < count; i++) {
        const size_t n = size_t(std::clamp(sizes[i], 0, int(MaxMessageSize)));
        if (n < MinMessageSize) { metrics.Add(Count::DropBadLength); continue; }
        uint8_t* d = buffers[i]->data.data();

        uint32_t msgType;
        size_t junkSize = 0;
        if (!aSecOn) {
          lines.Verbosef("ASec: isAdvancedSecurityOff");
          msgType = getU32LE(d);
        } else {
          uint32_t assumed;
          int64_t j = 0;
          if (tables->packetSizeToMsgType.Get(int64_t(n), &assumed)) {
            tables->msgTypeToJunkSize.Get(assumed, &j);
            // A prefix length that leaves no type word cannot line up.
            msgType = (j >= 0 && size_t(j) + 4 <= n) ? getU32LE(d + j) : ~assumed;
            lines.Verbosef("ASec: isAdvancedSecurityOn - assumedMsgType={}, msgType={}, junkSize={}", assumed,
                         msgType, j);
            if (msgType == assumed) {
              junkSize = size_t(j);
            } else {
              lines.Verbosef("Transport packet lined up with another msg type");
              msgType = getU32LE(d);
            }
          } else {
            msgType = getU32LE(d);
            if (msgType != transportType) {
              lines.Verbosef("ASec: Received message with unknown type");
              metrics.Add(Count::DropUnknownType);
              continue;
            }
          }
        }
        const std::span<uint8_t> msg(d + junkSize, n - junkSize);

        if (msgType == transportType) {
          if (msg.size() < MessageTransportSize) { metrics.Add(Count::DropBadLength); continue; }
          IndexTableEntry entry = indexTable.Lookup(getU32LE(msg.data() + MessageTransportOffsetReceiver));
          if (entry.keypair == nullptr || entry.peer == nullptr) { metrics.Add(Count::DropUnknownPeer); continue; }
          if (monoNow() - entry.keypair->created > RejectAfterTime) { metrics.Add(Count::DropExpiredKeypair); continue; }

          QueueInboundElement* elem = pool.GetInboundElement();
          elem->packet = msg;
          elem->buffer = buffers[i];
          elem->keypair = std::move(entry.keypair);
          elem->endpoint = eps[i];
          elem->counter = 0;
          auto it = std::find_if(batches.begin(), batches.end(),
                                 [&](const InboundBatch& b) { return b.peer == entry.peer; });
          if (it == batches.end()) {
            QueueInboundElementsContainer* elems = pool.GetInboundElementsContainer();
            elems->mu.Lock();
            batches.push_back({std::move(entry.peer), elems});
            it = batches.end() - 1;
          }
          it->elems->elems.push_back(elem);
          refill(i);
          continue;
        }

        size_t want;
        if (msgType == initiationType) {
          want = MessageInitiationSize;
        } else if (msgType == responseType) {
          want = MessageResponseSize;
        } else if (msgType == cookieReplyType) {
          want = MessageCookieReplySize;
        } else {
          lines.Verbosef("Received message with unknown type: {}", msgType);
          metrics.Add(Count::DropUnknownType);
          continue;
        }
        if (msg.size() != want) { metrics.Add(Count::DropBadLength); continue; }

        QueueHandshakeElement elem{msgType, msg, eps[i], buffers[i]};
        // A full queue drops the datagram; the slot keeps its buffer.
        if (queue.handshake.c.TryPut(elem)) refill(i); else metrics.Add(Count::DropQueueFull);
      }
    }

    lines.Flush();

    for (InboundBatch& b : batches) {
      if (b.peer->isRunning.load(std::memory_order_acquire)) {
        b.peer->queue.inbound.c.Put(b.elems);
        if (!queue.decryption.c.Put(b.elems)) {
          // No decryption workers any more: let the receiver see only
          // failures rather than wait forever.
          for (QueueInboundElement* elem : b.elems->elems) elem->failed = true;
          b.elems->mu.Unlock();
        }
      } else {
        pool.ReleaseInbound(b.elems);
      }
    }
    batches.clear();
  }

  for (int i = 0; i < batch; i++) pool.PutMessageBuffer(buffers[i]);
  log.Verbosef("Routine: receive incoming {} - stopped", name);
  queue.decryption.RemoveWriter();
  queue.handshake.RemoveWriter();
  net.stopping.Done();
}

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker {} - started", id);
  std::array<uint8_t, 12> nonce{};
  while (auto taken = queue.decryption.c.Take()) {
    QueueInboundElementsContainer* elems = *taken;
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
    elems->mu.Unlock();
  }
  log.Verbosef("Routine: decryption worker {} - stopped", id);
}

namespace {

// handleHandshakeMessage is one handshake worker step.
// REQUIRES: device.aSecMux read-held.
void handleHandshakeMessage(Device& device, const QueueHandshakeElement& elem) {
  const Logger& log = device.log;
  // Relaxed: stable while aSecMux is read-held.
  const uint32_t t = elem.msgType;
  if (t == MessageCookieReplyType.load(std::memory_order_relaxed)) {
    MessageCookieReply reply;
    if (!reply.unmarshal(elem.packet)) {
      log.Verbosef("Failed to decode cookie reply");
      return;
    }
    IndexTableEntry entry = device.indexTable.Lookup(reply.Receiver);
    if (entry.peer == nullptr || !entry.peer->isRunning.load(std::memory_order_acquire)) {
      device.metrics.Add(Count::DropUnknownPeer);
      return;
    }
    log.Verbosef("Receiving cookie response from {}", elem.endpoint->DstToString());
    if (!entry.peer->cookieGenerator.ConsumeReply(reply)) {
      log.Verbosef("Could not decrypt invalid cookie response");
    }
    return;
  }

  const bool isInitiation = t == MessageInitiationType.load(std::memory_order_relaxed);
  const bool isResponse = t == MessageResponseType.load(std::memory_order_relaxed);
  if (!isInitiation && !isResponse) {
    log.Errorf("Invalid packet ended up in the handshake queue");
    return;
  }

  // Cheap checks first: MAC1, then the cookie and the rate limit, all before
  // any Curve25519 work.
  if (!device.cookieChecker.CheckMAC1(elem.packet)) {
    log.Verbosef("Received packet with invalid mac1");
    device.metrics.Add(Count::DropInvalidMAC);
    return;
  }
  if (device.IsUnderLoad()) {
    const conn::DstBytes src = elem.endpoint->DstToBytes();
    if (!device.cookieChecker.CheckMAC2(elem.packet, src.span())) {
      device.SendHandshakeCookie(elem);
      return;
    }
    const conn::Addr ip = elem.endpoint->DstIP();
    if (!device.rate.limiter.Allow(ip.bytes(), ip.zone())) { device.metrics.Add(Count::DropRateLimited); return; }
  }

  if (isInitiation) {
    MessageInitiation msg;
    if (!msg.unmarshal(elem.packet)) {
      log.Errorf("Failed to decode initiation message");
      return;
    }
    std::shared_ptr<Peer> peer = device.ConsumeMessageInitiation(msg);
    if (peer == nullptr) {
      log.Verbosef("Received invalid initiation message from {}", elem.endpoint->DstToString());
      device.metrics.Add(Count::DropInvalidHandshake);
      return;
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    log.Verbosef("{} - Received handshake initiation", *peer);
    peer->rxBytes.fetch_add(MessageInitiationSize, std::memory_order_relaxed);
    peer->SendHandshakeResponse();
    return;
  }

  MessageResponse msg;
  if (!msg.unmarshal(elem.packet)) {
    log.Errorf("Failed to decode response message");
    return;
  }
  std::shared_ptr<Peer> peer = device.ConsumeMessageResponse(msg);
  if (peer == nullptr) {
    log.Verbosef("Received invalid response message from {}", elem.endpoint->DstToString());
    device.metrics.Add(Count::DropInvalidHandshake);
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  log.Verbosef("{} - Received handshake response", *peer);
  peer->rxBytes.fetch_add(MessageResponseSize, std::memory_order_relaxed);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  Error err = peer->BeginSymmetricSession();
  if (err) {
    log.Errorf("{} - Failed to derive keypair: {}", *peer, err);
    return;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  HandshakeCompleted(device, peer->metrics);
  // Also sends what was staged while the handshake ran.
  peer->SendKeepalive();
}

}  // namespace

void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker {} - started", id);
  while (auto elem = queue.handshake.c.Take()) {
    {
      ReaderLock l(aSecMux);
      handleHandshakeMessage(*this, *elem);
    }
    pool.PutMessageBuffer(elem->buffer);
  }
  log.Verbosef("Routine: handshake worker {} - stopped", id);
  queue.encryption.RemoveWriter();
}

void Peer::RoutineSequentialReceiver(int maxBatchSize) {
  Device* dev = device;
  dev->log.Verbosef("{} - Routine: sequential receiver - started", *this);
  std::vector<std::span<uint8_t>> bufs;
  bufs.reserve(std::max(1, maxBatchSize));

  for (;;) {
    auto taken = queue.inbound.c.Take();
    if (!taken || *taken == nullptr) break;
    QueueInboundElementsContainer* elems = *taken;
    elems->mu.Lock();  // waits for its decryption

    QueueInboundElement* tail = nullptr;
    bool dataPacketReceived = false;
    uint64_t rxBytesLen = 0;
    for (QueueInboundElement* elem : elems->elems) {
      if (elem->failed) { dev->metrics.Add(Count::DropDecryptFailed); continue; }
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
        dev->log.Verbosef("{} - Receiving keepalive packet", *this);
        continue;
      }
      dataPacketReceived = true;

      std::span<uint8_t> packet = elem->packet;
      size_t length;
      switch (packet[0] >> 4) {
        case 4: {
          if (packet.size() < 20) { dev->metrics.Add(Count::DropBadLength); continue; }
          length = getU16BE(packet.data() + IPv4offsetTotalLength);
          if (length < 20 || length > packet.size()) { dev->metrics.Add(Count::DropBadLength); continue; }
          packet = packet.first(length);
          if (dev->allowedips.Lookup(packet.subspan(IPv4offsetSrc, 4)) != this) {
            dev->log.Verbosef("IPv4 packet with disallowed source address from {}", *this);
            dev->metrics.Add(Count::DropDisallowedSource);
            continue;
          }
          break;
        }
        case 6: {
          if (packet.size() < 40) { dev->metrics.Add(Count::DropBadLength); continue; }
          // size_t: 40 + 65535 must not wrap.
          length = size_t(getU16BE(packet.data() + IPv6offsetPayloadLength)) + 40;
          if (length > packet.size()) { dev->metrics.Add(Count::DropBadLength); continue; }
          packet = packet.first(length);
          if (dev->allowedips.Lookup(packet.subspan(IPv6offsetSrc, 16)) != this) {
            dev->log.Verbosef("IPv6 packet with disallowed source address from {}", *this);
            dev->metrics.Add(Count::DropDisallowedSource);
            continue;
          }
          break;
        }
        default:
          dev->log.Verbosef("Packet with invalid IP version from {}", *this);
          dev->metrics.Add(Count::DropUnknownType);
          continue;
      }
      // The TUN write takes the packet behind 16 bytes of headroom: the
      // transport header in front of the plaintext.
      const size_t at = size_t(packet.data() - elem->buffer->data.data());
      bufs.push_back(std::span<uint8_t>(elem->buffer->data).subspan(at - MessageTransportOffsetContent,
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
  dev->log.Verbosef("{} - Routine: sequential receiver - stopped", *this);
  stopping.Done();
}

void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (keypair != nullptr && keypair->isInitiator && device->monoNow() - keypair->created > LastMinuteRekeyTime) {
    timers.sentLastMinuteHandshake.store(true, std::memory_order_relaxed);
    SendHandshakeInitiation(false);
  }
}

}  // namespace tervane::device
