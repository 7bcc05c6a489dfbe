// The send path: TUN reader, staging, encryption workers, the per-peer
// sequential sender, and the messages that do not come from the TUN device
// (keepalives, handshake initiations and responses, cookie replies).
//
// Ordering: SendStagedPackets locks each container before it goes into both
// the peer's outbound queue and the device's encryption queue; the worker
// unlocks it once sealed, and the sequential sender locks it again before
// sending. A peer's packets thus leave in outbound order while sealing runs
// on every processor.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/junk_creator.h"
#include "engine/device/peer.h"
#include "engine/tun/tun.h"

namespace tervane::device {

std::chrono::steady_clock::time_point Device::monoNow() const { return noiseEnv.monoNow(); }

size_t calculatePaddingSize(size_t packetSize, size_t mtu) {
  if (mtu == 0) return (PaddingMultiple - (packetSize % PaddingMultiple)) % PaddingMultiple;
  size_t lastUnit = packetSize;
  if (packetSize > mtu) lastUnit %= mtu;
  size_t paddedSize = (lastUnit + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
  if (paddedSize > mtu) paddedSize = mtu;
  return paddedSize - lastUnit;
}

namespace {

// A peer's container within one TUN batch. The batch map is a flat list: a
// batch touches few peers and a list of batch size never reallocates.
struct OutboundBatch {
  std::shared_ptr<Peer> peer;
  QueueOutboundElementsContainer* elems;
};

}  // namespace

void Device::RoutineReadFromTUN(int lane) {
  log.Verbosef("Routine: TUN reader - started");
  const int batch = std::max(1, BatchSize());
  std::vector<QueueOutboundElement*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch, 0);
  std::vector<OutboundBatch> batches;
  batches.reserve(batch);
  auto refill = [&](int i) {
    elems[i] = pool.NewOutboundElement();
    bufs[i] = std::span<uint8_t>(elems[i]->buffer->data);
  };
  for (int i = 0; i < batch; i++) refill(i);

  Error readErr;
  for (;;) {
    auto [count, err] = tun.device->ReadLane(lane, bufs, sizes, MessageTransportOffsetContent);
    count = std::clamp(count, 0, batch);
    {
      // The peer table's read lock keeps every peer the trie returns alive
      // until we hold our own reference (removal takes it for writing).
      ReaderLock peersLock(peers.mu);
      for (int i = 0; i < count; i++) {
        const int size = sizes[i];
        // Beyond MaxContentSize a sealed message would not fit its buffer.
        if (size < 1 || size > MaxContentSize) continue;
        QueueOutboundElement* elem = elems[i];
        elem->packet = std::span<uint8_t>(elem->buffer->data).subspan(MessageTransportOffsetContent, size);
        std::span<const uint8_t> dst;
        switch (elem->packet[0] >> 4) {
          case 4:
            if (elem->packet.size() < 20) continue;
            dst = std::span<const uint8_t>(elem->packet).subspan(IPv4offsetDst, 4);
            break;
          case 6:
            if (elem->packet.size() < 40) continue;
            dst = std::span<const uint8_t>(elem->packet).subspan(IPv6offsetDst, 16);
            break;
          default:
            log.Verbosef("Received packet with unknown IP version");
            continue;
        }
        Peer* peer = allowedips.Lookup(dst);
        if (peer == nullptr) continue;
        auto it = std::find_if(batches.begin(), batches.end(),
                               [&](const OutboundBatch& b) { return b.peer.get() == peer; });
        if (it == batches.end()) {
          batches.push_back({peer->shared_from_this(), pool.GetOutboundElementsContainer()});
          it = batches.end() - 1;
        }
        it->elems->elems.push_back(elem);
        refill(i);
      }
    }

    for (OutboundBatch& b : batches) {
      // Acquire pairs with Start's release store.
      if (b.peer->isRunning.load(std::memory_order_acquire)) {
        b.peer->StagePackets(b.elems);
        b.peer->SendStagedPackets();
      } else {
        pool.ReleaseOutbound(b.elems);
      }
    }
    batches.clear();

    if (err) {
      if (err.Is(tun::ErrTooManySegments())) {
        log.Verbosef("Dropped some packets from multi-segment read: {}", err);
        continue;
      }
      readErr = err;
      break;
    }
  }

  const bool mustClose = !isClosed();
  if (mustClose && !readErr.Is(tun::ErrClosed())) {
    log.Errorf("Failed to read packet from TUN device: {}", readErr);
  }
  for (int i = 0; i < batch; i++) {
    pool.PutMessageBuffer(elems[i]->buffer);
    pool.PutOutboundElement(elems[i]);
  }
  log.Verbosef("Routine: TUN reader - stopped");
  queue.encryption.RemoveWriter();
  state.stopping.Done();
  // Close waits for this task to have released state.stopping, so it can run
  // here, after the release, instead of in a task of its own.
  if (mustClose) Close();
}

void Peer::StagePackets(QueueOutboundElementsContainer* elems) {
  for (;;) {
    if (queue.staged.TryPut(elems)) return;
    // Full: the oldest batch makes room, never the new one.
    if (auto old = queue.staged.TryTake()) {
      device->metrics.Add(Count::DropQueueFull, (*old)->elems.size());
      device->pool.ReleaseOutbound(*old);
    }
  }
}

void Peer::SendStagedPackets() {
  DevicePools& pool = device->pool;
top:
  if (queue.staged.Len() == 0 || !device->isUp()) return;

  std::shared_ptr<Keypair> keypair = keypairs.Current();
  // Relaxed: the counter is a standalone value (see Keypair::sendNonce).
  if (keypair == nullptr || keypair->sendNonce.load(std::memory_order_relaxed) >= RejectAfterNonce ||
      device->monoNow() - keypair->created >= RejectAfterTime) {
    SendHandshakeInitiation(false);
    return;
  }

  for (;;) {
    auto taken = queue.staged.TryTake();
    if (!taken) return;
    QueueOutboundElementsContainer* elems = *taken;
    QueueOutboundElementsContainer* overflow = nullptr;
    size_t kept = 0;
    for (QueueOutboundElement* elem : elems->elems) {
      elem->peer = this;
      elem->nonce = keypair->sendNonce.fetch_add(1, std::memory_order_relaxed);
      if (elem->nonce >= RejectAfterNonce) {
        keypair->sendNonce.store(RejectAfterNonce, std::memory_order_relaxed);
        if (overflow == nullptr) overflow = pool.GetOutboundElementsContainer();
        overflow->elems.push_back(elem);
        continue;
      }
      elems->elems[kept++] = elem;
      elem->keypair = keypair;
    }
    elems->mu.Lock();
    elems->elems.resize(kept);  // shrinking never allocates

    // Packets past the counter limit wait behind the others for a new keypair.
    if (overflow != nullptr) StagePackets(overflow);

    if (elems->elems.empty()) {
      pool.PutOutboundElementsContainer(elems);
      goto top;
    }

    if (isRunning.load(std::memory_order_acquire)) {
      queue.outbound.c.Put(elems);
      if (!device->queue.encryption.c.Put(elems)) {
        // The workers are gone (device closed): the container is already in
        // outbound, so empty it there rather than let plaintext leave.
        for (QueueOutboundElement* elem : elems->elems) {
          pool.PutMessageBuffer(elem->buffer);
          pool.PutOutboundElement(elem);
        }
        elems->elems.clear();
        elems->mu.Unlock();
      }
    } else {
      pool.ReleaseOutbound(elems);
    }

    if (overflow != nullptr) goto top;
  }
}

void Peer::FlushStagedPackets() {
  while (auto elems = queue.staged.TryTake()) device->pool.ReleaseOutbound(*elems);
}

void Device::RoutineEncryption(int id) {
  log.Verbosef("Routine: encryption worker {} - started", id);
  std::array<uint8_t, 12> nonce{};
  while (auto taken = queue.encryption.c.Take()) {
    QueueOutboundElementsContainer* elems = *taken;
    // Relaxed: a standalone value, changed only by MTU events.
    const int32_t mtu = std::max<int32_t>(0, tun.mtu.load(std::memory_order_relaxed));
    for (QueueOutboundElement* elem : elems->elems) {
      uint8_t* msg = elem->buffer->data.data();
      // Relaxed: the type word is independent of other data.
      putU32LE(msg, MessageTransportType.load(std::memory_order_relaxed));
      putU32LE(msg + MessageTransportOffsetReceiver, elem->keypair->remoteIndex);
      putU64LE(msg + MessageTransportOffsetCounter, elem->nonce);

      const size_t len = elem->packet.size();
      // Never pad past what the buffer holds with the tag.
      const size_t room = MaxMessageSize - MessageTransportHeaderSize - 16 - len;
      const size_t pad = std::min(calculatePaddingSize(len, size_t(mtu)), room);
      uint8_t* content = msg + MessageTransportOffsetContent;
      std::memset(content + len, 0, pad);

      putU64LE(nonce.data() + 4, elem->nonce);
      const size_t sealed = elem->keypair->send.Seal(std::span<uint8_t>(content, len + pad + 16), nonce,
                                                     std::span<const uint8_t>(content, len + pad));
      // An empty packet after sealing marks a failure; the sender skips it.
      elem->packet = sealed == 0 ? std::span<uint8_t>()
                                 : std::span<uint8_t>(msg, MessageTransportHeaderSize + sealed);
    }
    elems->mu.Unlock();
  }
  log.Verbosef("Routine: encryption worker {} - stopped", id);
}

void Peer::RoutineSequentialSender(int maxBatchSize) {
  Device* dev = device;
  dev->log.Verbosef("{} - Routine: sequential sender - started", *this);
  std::vector<std::span<const uint8_t>> bufs;
  bufs.reserve(std::max(1, maxBatchSize));

  for (;;) {
    auto taken = queue.outbound.c.Take();
    if (!taken || *taken == nullptr) break;
    QueueOutboundElementsContainer* elems = *taken;

    if (!isRunning.load(std::memory_order_acquire)) {
      elems->mu.Lock();  // waits for its encryption
      dev->pool.ReleaseOutbound(elems);
      continue;
    }

    elems->mu.Lock();
    bufs.clear();
    bool dataSent = false;
    for (QueueOutboundElement* elem : elems->elems) {
      if (elem->packet.empty()) continue;  // sealing failed
      bufs.push_back(elem->packet);
      if (elem->packet.size() != MessageKeepaliveSize) dataSent = true;
    }
    if (bufs.empty()) {
      dev->pool.ReleaseOutbound(elems);
      continue;
    }

    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    Error err = SendBuffers(bufs);
    if (dataSent) timersDataSent();
    dev->pool.ReleaseOutbound(elems);

    Error retryErr;
    if (err && conn::IsUDPGSODisabled(err, &retryErr)) {
      dev->log.Verbosef("{}", err);
      err = retryErr;
    }
    if (err) {
      dev->log.Errorf("{} - Failed to send data packets: {}", *this, err);
      continue;
    }
    keepKeyFreshSending();
  }
  dev->log.Verbosef("{} - Routine: sequential sender - stopped", *this);
  stopping.Done();
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (keypair == nullptr) return;
  const uint64_t nonce = keypair->sendNonce.load(std::memory_order_relaxed);
  if (nonce > RekeyAfterMessages ||
      (keypair->isInitiator && device->monoNow() - keypair->created > RekeyAfterTime)) {
    SendHandshakeInitiation(false);
  }
}

void Peer::SendKeepalive() {
  if (queue.staged.Len() == 0 && isRunning.load(std::memory_order_acquire)) {
    DevicePools& pool = device->pool;
    QueueOutboundElement* elem = pool.NewOutboundElement();
    QueueOutboundElementsContainer* elems = pool.GetOutboundElementsContainer();
    elems->elems.push_back(elem);
    if (queue.staged.TryPut(elems)) {
      device->log.Verbosef("{} - Sending keepalive packet", *this);
    } else {
      pool.ReleaseOutbound(elems);
    }
  }
  SendStagedPackets();
}

Error Peer::SendHandshakeInitiation(bool isRetry) {
  Device* dev = device;
  if (!isRetry) timers.handshakeAttempts.store(0, std::memory_order_relaxed);

  {
    ReaderLock l(handshake.mutex);
    if (dev->monoNow() - handshake.lastSentHandshake < RekeyTimeout) return Error();
  }
  {
    WriterLock l(handshake.mutex);
    const auto now = dev->monoNow();
    if (now - handshake.lastSentHandshake < RekeyTimeout) return Error();
    handshake.lastSentHandshake = now;
  }

  dev->log.Verbosef("{} - Sending handshake initiation", *this);
  MessageInitiation msg;
  Error err = dev->CreateMessageInitiation(this, &msg);
  if (err) {
    dev->log.Errorf("{} - Failed to create initiation message: {}", *this, err);
    return err;
  }

  std::vector<uint8_t> packet;
  if (dev->isAdvancedSecurityOn()) {
    std::vector<std::vector<uint8_t>> junks;
    {
      ReaderLock l(dev->aSecMux);
      err = dev->junkCreator ? dev->junkCreator->createJunkPackets(&junks)
                             : Errorf("no junk generator");
    }
    if (err) {
      dev->log.Errorf("{} - {}", *this, err);
      return err;
    }
    if (!junks.empty()) {
      std::vector<std::span<const uint8_t>> spans(junks.begin(), junks.end());
      err = SendBuffers(spans);
      if (err) {
        dev->log.Errorf("{} - Failed to send junk packets: {}", *this, err);
        return err;
      }
      dev->metrics.Add(Count::JunkSent, junks.size());
    }
    {
      ReaderLock l(dev->aSecMux);
      const int64_t s1 = dev->aSecCfg.initPacketJunkSize;
      if (s1 > 0) {
        err = dev->junkCreator ? dev->junkCreator->appendJunk(&packet, s1) : Errorf("no junk generator");
        if (err) {
          dev->log.Errorf("{} - {}", *this, err);
          return err;
        }
      }
    }
  }

  const size_t prefix = packet.size();
  packet.resize(prefix + MessageInitiationSize);
  std::span<uint8_t, MessageInitiationSize> body(packet.data() + prefix, MessageInitiationSize);
  msg.marshal(body);
  cookieGenerator.AddMacs(body);

  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[1] = {packet};
  err = SendBuffers(one);
  if (err) dev->log.Errorf("{} - Failed to send handshake initiation: {}", *this, err);
  timersHandshakeInitiated();
  return err;
}

// The handshake worker holds aSecMux for reading; taking it again could wait
// behind a configuration change that itself waits for the worker.
Error Peer::SendHandshakeResponse() TV_NO_THREAD_SAFETY_ANALYSIS {
  Device* dev = device;
  {
    WriterLock l(handshake.mutex);
    handshake.lastSentHandshake = dev->monoNow();
  }

  dev->log.Verbosef("{} - Sending handshake response", *this);
  MessageResponse response;
  Error err = dev->CreateMessageResponse(this, &response);
  if (err) {
    dev->log.Errorf("{} - Failed to create response message: {}", *this, err);
    return err;
  }

  std::vector<uint8_t> packet;
  if (dev->isAdvancedSecurityOn() && dev->aSecCfg.responsePacketJunkSize > 0) {
    err = dev->junkCreator ? dev->junkCreator->appendJunk(&packet, dev->aSecCfg.responsePacketJunkSize)
                           : Errorf("no junk generator");
    if (err) {
      dev->log.Errorf("{} - {}", *this, err);
      return err;
    }
  }
  const size_t prefix = packet.size();
  packet.resize(prefix + MessageResponseSize);
  std::span<uint8_t, MessageResponseSize> body(packet.data() + prefix, MessageResponseSize);
  response.marshal(body);
  cookieGenerator.AddMacs(body);

  err = BeginSymmetricSession();
  if (err) {
    dev->log.Errorf("{} - Failed to derive keypair: {}", *this, err);
    return err;
  }

  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[1] = {packet};
  err = SendBuffers(one);
  if (err) dev->log.Errorf("{} - Failed to send handshake response: {}", *this, err);
  return err;
}

Error Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  log.Verbosef("Sending cookie response for denied handshake message for {}", elem.endpoint->DstToString());
  const uint32_t sender = getU32LE(elem.packet.data() + 4);
  const conn::DstBytes src = elem.endpoint->DstToBytes();
  MessageCookieReply reply;
  // Relaxed: a standalone type word; the caller's aSecMux hold keeps it stable.
  Error err = cookieChecker.CreateReply(elem.packet, sender, src.span(),
                                        MessageCookieReplyType.load(std::memory_order_relaxed), &reply);
  if (err) {
    log.Errorf("Failed to create cookie reply: {}", err);
    return err;
  }
  std::array<uint8_t, MessageCookieReplySize> buf;
  reply.marshal(buf);
  ReaderLock l(net.mu);
  if (net.bind != nullptr) {
    const std::span<const uint8_t> one[1] = {buf};
    // A lost cookie reply is not reported, only not counted.
    if (!net.bind->Send(one, *elem.endpoint)) {
      metrics.Add(Count::CookieRepliesSent);
      metrics.Add(Count::DatagramsSent);
    }
  }
  return Error();
}

}  // namespace tervane::device
