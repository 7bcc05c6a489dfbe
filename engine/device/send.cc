// The send path: TUN reader, staging, encryption workers, the per-peer
// sequential sender, and the messages that do not come from the TUN device
// (keepalives, handshake initiations and responses, cookie replies).
//
// Ordering: SendStagedPackets numbers each container and appends it to the
// peer's outbound lane before sealing starts; a container is sealed either
// right there or, handed over whole, by an encryption worker (crew.h), and
// whoever seals the lane's head sends the ready containers from the head
// (channels.h). A peer's packets thus leave in lane order while sealing
// runs on every processor, and no thread is the peer's own.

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


size_t calculatePaddingSize(size_t packet_size, size_t mtu) {
  if (mtu == 0) return (PaddingMultiple - (packet_size % PaddingMultiple)) % PaddingMultiple;
  size_t last_unit = packet_size;
  if (packet_size > mtu) last_unit %= mtu;
  size_t padded_size = (last_unit + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
  if (padded_size > mtu) padded_size = mtu;
  return padded_size - last_unit;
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
  log_.Verbosef("Routine: TUN reader - started");
  const int batch = std::max(1, BatchSize());
  std::vector<QueueOutboundElement*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch, 0);
  std::vector<OutboundBatch> batches;
  batches.reserve(batch);
  // The reader's own slots wait for the pools; the replacements of packets
  // taken do not: with the pools at their maximum the packet is dropped and
  // its slot read into again.
  for (int i = 0; i < batch; i++) {
    elems[i] = pool_.NewOutboundElement();
    bufs[i] = elems[i]->buffer->data;
  }
  // A read's replacement elements and buffers are taken in one go after
  // it (Stock), and what it did not use goes back after it.
  Stock<QueueOutboundElement> element_stock(static_cast<size_t>(batch));
  Stock<MessageBuffer> buffer_stock(static_cast<size_t>(batch));

  Error read_err;
  LoadGauge gauge;
  for (;;) {
    gauge.ReadCalled();
    auto [count, err] = tun_.device->ReadLane(lane, bufs, sizes, MessageTransportOffsetContent);
    gauge.ReadReturned();
    count = std::clamp(count, 0, batch);
    element_stock.Fill(size_t(count),
                       [&](std::span<QueueOutboundElement*> s) { return pool_.outboundElements.TryGetMany(s); });
    buffer_stock.Fill(size_t(count), [&](std::span<MessageBuffer*> s) { return pool_.TryGetMessageBuffers(s); });
    {
      // The peer table's read lock keeps every peer the trie returns alive
      // until we hold our own reference (removal takes it for writing).
      ReaderLock peers_lock(peers_.mu);
      for (int i = 0; i < count; i++) {
        const int size = sizes[i];
        QueueOutboundElement* elem = elems[i];
        // A sealed message must fit its buffer: header, plaintext, tag.
        if (size < 1 || size_t(size) + MessageTransportHeaderSize + 16 > elem->buffer->data.size()) continue;
        elem->packet = elem->buffer->data.subspan(MessageTransportOffsetContent, size);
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
            log_.PerPacketf("Received packet with unknown IP version");
            continue;
        }
        Peer* peer = allowedips_.Lookup(dst);
        if (peer == nullptr) continue;
        auto it = std::find_if(batches.begin(), batches.end(),
                               [&](const OutboundBatch& b) { return b.peer.get() == peer; });
        if (it == batches.end()) {
          QueueOutboundElementsContainer* c = pool_.TryGetOutboundElementsContainer();
          if (c == nullptr) {
            metrics_.Add(Count::DropQueueFull);
            continue;
          }
          batches.push_back({peer->shared_from_this(), c});
          it = batches.end() - 1;
        }
        QueueOutboundElement* next = element_stock.Take();
        MessageBuffer* next_buffer = next != nullptr ? buffer_stock.Take() : nullptr;
        if (next_buffer == nullptr) {
          if (next != nullptr) pool_.PutOutboundElement(next);
          metrics_.Add(Count::DropQueueFull);
          continue;
        }
        next->buffer = next_buffer;
        next->nonce = 0;
        it->elems->elems.push_back(elem);
        elems[i] = next;
        bufs[i] = next->buffer->data;
      }
    }
    pool_.outboundElements.PutMany(element_stock.Rest());
    pool_.PutMessageBuffers(buffer_stock.Rest());

    for (OutboundBatch& b : batches) {
      // Acquire pairs with Start's release store.
      if (!b.elems->elems.empty() && b.peer->isRunning()) {
        b.peer->StagePackets(b.elems);
        b.peer->SendStagedPackets(/*from_reader=*/true);
      } else {
        pool_.ReleaseOutbound(b.elems);
      }
    }
    batches.clear();

    if (err) {
      if (err.Is(tun::ErrTooManySegments())) {
        log_.PerPacketf("Dropped some packets from multi-segment read: {}", err);
        continue;
      }
      read_err = err;
      break;
    }
  }

  const bool must_close = !isClosed();
  if (must_close && !read_err.Is(tun::ErrClosed())) {
    log_.Errorf("Failed to read packet from TUN device: {}", read_err);
  }
  for (int i = 0; i < batch; i++) {
    pool_.PutMessageBuffer(elems[i]->buffer);
    pool_.PutOutboundElement(elems[i]);
  }
  log_.Verbosef("Routine: TUN reader - stopped");
  queue_.encryption.RemoveWriter();
  state_.stopping.Done();
  // Close waits for this task to have released state_.stopping, so it can run
  // here, after the release, instead of in a task of its own.
  if (must_close) Close();
}

void Peer::StagePackets(QueueOutboundElementsContainer* elems) {
  for (;;) {
    if (queue_.staged.TryPut(elems)) return;
    // Full: the oldest batch makes room, never the new one.
    if (auto old = queue_.staged.TryTake()) {
      host_.metrics().Add(Count::DropQueueFull, (*old)->elems.size());
      host_.pool().ReleaseOutbound(*old);
    }
  }
}

void Peer::SendStagedPackets(bool from_reader) {
  DevicePools& pool = host_.pool();
top:
  if (queue_.staged.Len() == 0 || !host_.isUp()) return;

  std::shared_ptr<Keypair> keypair = keypairs_.Current();
  // Relaxed: the counter is a standalone value (see Keypair::sendNonce).
  if (keypair == nullptr || keypair->sendNonce.load(std::memory_order_relaxed) >= RejectAfterNonce ||
      host_.MonoNow() - keypair->created >= RejectAfterTime) {
    (void)SendHandshakeInitiation(false);  // logs its own failure; the retransmit timer retries
    return;
  }

  for (;;) {
    // From the take to the lane entry under the entering turn: a batch
    // taken here must not enter the lane after a later one of the same
    // flow that another thread took after it (TCP would see them
    // reordered).
    (void)queue_.entering.Take();  // never closed
    auto taken = queue_.staged.TryTake();
    if (!taken) {
      queue_.entering.Pass();
      return;
    }
    QueueOutboundElementsContainer* elems = *taken;
    if (auto hook = stagedTakeHook_.load(std::memory_order_relaxed)) hook();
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
    elems->elems.resize(kept);  // shrinking never allocates

    // Packets past the counter limit wait behind the others for a new keypair.
    if (overflow != nullptr) StagePackets(overflow);

    if (elems->elems.empty()) {
      queue_.entering.Pass();
      pool.PutOutboundElementsContainer(elems);
      goto top;
    }

    const bool entered = EnterOutbound(elems, from_reader);
    queue_.entering.Pass();
    if (entered) WorkOutbound(elems);

    if (overflow != nullptr) goto top;
  }
}

void Peer::FlushStagedPackets() {
  while (auto elems = queue_.staged.TryTake()) host_.pool().ReleaseOutbound(*elems);
}

bool Peer::EnterOutbound(QueueOutboundElementsContainer* elems, bool from_reader) {
  // Counted before the running check, so Stop either sees this container
  // in flight or this check sees the peer stopped (see Stop).
  stopping_.Add(1);
  size_t bytes = 0;
  for (const QueueOutboundElement* elem : elems->elems) bytes += elem->packet.size();
  if (!isRunning_.load(std::memory_order_acquire)) {
    host_.pool().ReleaseOutbound(elems);
    stopping_.Done();
    return false;
  }
  elems->peer = this;
  // The TUN reader waits a little for room in a full lane: while it does
  // not read, the host's queue in front of the interface (with its fair
  // queueing) holds the excess and the sender slows down, instead of losing
  // packets here or building a long queue behind the lane. Everyone else,
  // and the reader after kLaneWaitMax, drops.
  auto stopped = [this] { return !isRunning_.load(std::memory_order_acquire); };
  const bool entered = from_reader ? queue_.outbound.PushWaiting(elems, bytes, kLaneWaitMax, stopped)
                                  : queue_.outbound.Push(elems, bytes);
  if (!entered) {
    host_.metrics().Add(Count::DropQueueFull, elems->elems.size());
    host_.pool().ReleaseOutbound(elems);
    stopping_.Done();
  }
  return entered;
}

void Peer::WorkOutbound(QueueOutboundElementsContainer* elems) {
  // A batch of one read is sealed and sent on this thread unless a crew
  // takes it (crew.h): then it goes to the workers whole and the reader
  // goes back to reading. A larger one, from the staged queue, always goes
  // to a worker unless their queue is full (or gone, on a closing device).
  if (host_.crew().encryption.Offload(host_.queue().encryption.c, elems, elems->elems.size(), queue_.outbound.Depth())) {
    return;
  }
  SealOutbound(host_.Mtu(), elems);
  OutboundReady(elems);
}

void Peer::OutboundReady(QueueOutboundElementsContainer* elems) {
  // Release pairs with the lane's acquire load: the sealed elements are
  // visible to whichever thread drains the lane.
  elems->ready.store(true, std::memory_order_release);
  queue_.outbound.RunInRuns([this](ContainerList<QueueOutboundElementsContainer>& run) { SendRun(run); });
}

void SealOutbound(int32_t tun_mtu, QueueOutboundElementsContainer* elems) {
  std::array<uint8_t, 12> nonce{};
  const int32_t mtu = std::max<int32_t>(0, tun_mtu);
  for (QueueOutboundElement* elem : elems->elems) {
    uint8_t* msg = elem->buffer->data.data();
    // Relaxed: the type word is independent of other data.
    PutU32LE(msg, MessageTransportType.load(std::memory_order_relaxed));
    PutU32LE(msg + MessageTransportOffsetReceiver, elem->keypair->remoteIndex);
    PutU64LE(msg + MessageTransportOffsetCounter, elem->nonce);

    const size_t len = elem->packet.size();
    // Never pad past what the buffer holds with the tag (the TUN reader
    // made sure header, plaintext and tag fit).
    const size_t room = elem->buffer->data.size() - MessageTransportHeaderSize - 16 - len;
    const size_t pad = std::min(calculatePaddingSize(len, size_t(mtu)), room);
    uint8_t* content = msg + MessageTransportOffsetContent;
    std::memset(content + len, 0, pad);

    PutU64LE(nonce.data() + 4, elem->nonce);
    const size_t sealed = elem->keypair->send.Seal(std::span<uint8_t>(content, len + pad + 16), nonce,
                                                   std::span<const uint8_t>(content, len + pad));
    // An empty packet after sealing marks a failure; the sender skips it.
    elem->packet = sealed == 0 ? std::span<uint8_t>()
                               : std::span<uint8_t>(msg, MessageTransportHeaderSize + sealed);
  }
}

void Device::RoutineEncryption(int id) {
  log_.Verbosef("Routine: encryption worker {} - started", id);
  crew_.encryption.Work(queue_.encryption.c, [this](QueueOutboundElementsContainer* elems) {
    SealOutbound(Mtu(), elems);
    // The container counts in its peer's `stopping`, so the peer is alive;
    // our own reference keeps it so after the container is sent by another
    // thread.
    std::shared_ptr<Peer> peer = elems->peer->shared_from_this();
    peer->OutboundReady(elems);
  });
  log_.Verbosef("Routine: encryption worker {} - stopped", id);
}

void Peer::SendRun(ContainerList<QueueOutboundElementsContainer>& run) {
  const size_t containers = run.size();
  SendPackets(run);
  // Last: once the count reaches zero a Stop may finish.
  for (size_t i = 0; i < containers; i++) stopping_.Done();
}

void Peer::SendPackets(ContainerList<QueueOutboundElementsContainer>& run) {
  auto release = [&] {
    while (QueueOutboundElementsContainer* c = run.pop_front()) host_.pool().ReleaseOutbound(c);
  };
  if (!isRunning_.load(std::memory_order_acquire)) {
    release();
    return;
  }
  // Reused per thread: a lane's sends run on whichever worker drains it.
  thread_local std::vector<std::span<const uint8_t>> bufs;
  bufs.clear();
  bool data_sent = false;
  for (QueueOutboundElementsContainer* c = run.front(); c != nullptr; c = c->next) {
    for (QueueOutboundElement* elem : c->elems) {
      if (elem->packet.empty()) continue;  // sealing failed
      bufs.push_back(elem->packet);
      if (elem->packet.size() != MessageKeepaliveSize) data_sent = true;
    }
  }
  if (bufs.empty()) {
    release();
    return;
  }

  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  Error err = SendBuffers(bufs);
  if (data_sent) timersDataSent();
  release();
  bufs.clear();

  if (err) {
    host_.log().Errorf("{} - Failed to send data packets: {}", *this, err);
    return;
  }
  keepKeyFreshSending();
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (keypair == nullptr) return;
  const uint64_t nonce = keypair->sendNonce.load(std::memory_order_relaxed);
  if (nonce > RekeyAfterMessages ||
      (keypair->isInitiator && host_.MonoNow() - keypair->created > RekeyAfterTime)) {
    (void)SendHandshakeInitiation(false);  // logs its own failure; the retransmit timer retries
  }
}

void Peer::SendKeepalive() {
  if (queue_.staged.Len() == 0 && isRunning_.load(std::memory_order_acquire)) {
    DevicePools& pool = host_.pool();
    QueueOutboundElement* elem = pool.NewOutboundElement();
    QueueOutboundElementsContainer* elems = pool.GetOutboundElementsContainer();
    elems->elems.push_back(elem);
    if (queue_.staged.TryPut(elems)) {
      host_.log().Verbosef("{} - Sending keepalive packet", *this);
    } else {
      pool.ReleaseOutbound(elems);
    }
  }
  SendStagedPackets();
}

Error Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) timers_.handshakeAttempts.store(0, std::memory_order_relaxed);

  {
    ReaderLock l(handshake_.mutex);
    if (host_.MonoNow() - handshake_.lastSentHandshake < RekeyTimeout) return Error();
  }
  {
    WriterLock l(handshake_.mutex);
    const auto now = host_.MonoNow();
    if (now - handshake_.lastSentHandshake < RekeyTimeout) return Error();
    handshake_.lastSentHandshake = now;
  }

  host_.log().Verbosef("{} - Sending handshake initiation", *this);
  std::vector<std::vector<uint8_t>> junks;
  std::vector<uint8_t> packet;
  Error err = host_.CreateHandshakeInitiation(*this, &junks, &packet);
  if (err) return err;
  if (!junks.empty()) {
    std::vector<std::span<const uint8_t>> spans(junks.begin(), junks.end());
    err = SendBuffers(spans);
    if (err) {
      host_.log().Errorf("{} - Failed to send junk packets: {}", *this, err);
      return err;
    }
    host_.metrics().Add(Count::JunkSent, junks.size());
  }

  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[1] = {packet};
  err = SendBuffers(one);
  if (err) host_.log().Errorf("{} - Failed to send handshake initiation: {}", *this, err);
  timersHandshakeInitiated();
  return err;
}

Error Device::CreateHandshakeInitiation(Peer& peer, std::vector<std::vector<uint8_t>>* junks,
                                         std::vector<uint8_t>* packet) {
  MessageInitiation msg;
  Error err = CreateMessageInitiation(&peer, &msg);
  if (err) {
    log_.Errorf("{} - Failed to create initiation message: {}", peer, err);
    return err;
  }

  packet->clear();
  if (isAdvancedSecurityOn()) {
    ReaderLock l(aSecMux_);
    err = junkCreator ? junkCreator->createJunkPackets(junks) : Errorf("no junk generator");
    if (err) {
      log_.Errorf("{} - {}", peer, err);
      return err;
    }
    const int64_t s1 = aSecCfg_.initPacketJunkSize;
    if (s1 > 0) {
      err = junkCreator ? junkCreator->appendJunk(packet, s1) : Errorf("no junk generator");
      if (err) {
        log_.Errorf("{} - {}", peer, err);
        return err;
      }
    }
  }

  const size_t prefix = packet->size();
  packet->resize(prefix + MessageInitiationSize);
  std::span<uint8_t, MessageInitiationSize> body(packet->data() + prefix, MessageInitiationSize);
  msg.Marshal(body);
  peer.cookieGenerator().AddMacs(body);
  return Error();
}

Error Device::CreateHandshakeResponse(Peer& peer, std::vector<uint8_t>* packet) {
  {
    WriterLock l(peer.handshake().mutex);
    peer.handshake().lastSentHandshake = MonoNow();
  }

  log_.Verbosef("{} - Sending handshake response", peer);
  MessageResponse response;
  Error err = CreateMessageResponse(&peer, &response);
  if (err) {
    log_.Errorf("{} - Failed to create response message: {}", peer, err);
    return err;
  }

  packet->clear();
  if (isAdvancedSecurityOn() && aSecCfg_.responsePacketJunkSize > 0) {
    err = junkCreator ? junkCreator->appendJunk(packet, aSecCfg_.responsePacketJunkSize)
                      : Errorf("no junk generator");
    if (err) {
      log_.Errorf("{} - {}", peer, err);
      return err;
    }
  }
  const size_t prefix = packet->size();
  packet->resize(prefix + MessageResponseSize);
  std::span<uint8_t, MessageResponseSize> body(packet->data() + prefix, MessageResponseSize);
  response.Marshal(body);
  peer.cookieGenerator().AddMacs(body);

  err = peer.BeginSymmetricSession();
  if (err) {
    log_.Errorf("{} - Failed to derive keypair: {}", peer, err);
    return err;
  }
  peer.timersSessionDerived();
  return Error();
}

Error Peer::SendHandshakeResponsePacket(std::span<const uint8_t> packet) {
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[1] = {packet};
  Error err = SendBuffers(one);
  if (err) host_.log().Errorf("{} - Failed to send handshake response: {}", *this, err);
  return err;
}

Error Device::CreateHandshakeCookie(const QueueHandshakeElement& elem,
                                    std::array<uint8_t, MessageCookieReplySize>* out) {
  log_.PerPacketf("Sending cookie response for denied handshake message for {}", elem.endpoint->DstToString());
  const uint32_t sender = GetU32LE(elem.packet.data() + 4);
  const conn::DstBytes src = elem.endpoint->DstToBytes();
  MessageCookieReply reply;
  // Relaxed: a standalone type word; the caller's aSecMux hold keeps it stable.
  Error err = cookieChecker_.CreateReply(elem.packet, sender, src.span(),
                                        MessageCookieReplyType.load(std::memory_order_relaxed), &reply);
  if (err) {
    log_.Errorf("Failed to create cookie reply: {}", err);
    return err;
  }
  reply.Marshal(*out);
  return Error();
}

void Device::SendCookieReply(std::span<const uint8_t> packet, const conn::Endpoint& ep) {
  // No lock is held across the send: the bind pointer never changes, and a
  // send racing a bind change fails on the closed socket.
  if (isClosed() || net_.bind == nullptr) return;
  const std::span<const uint8_t> one[1] = {packet};
  // A lost cookie reply is not reported, only not counted: the initiator
  // retries.
  if (!net_.bind->Send(one, ep)) {
    metrics_.Add(Count::CookieRepliesSent);
    metrics_.Add(Count::DatagramsSent);
  }
}

Error Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  std::array<uint8_t, MessageCookieReplySize> buf;
  {
    ReaderLock l(aSecMux_);
    if (Error err = CreateHandshakeCookie(elem, &buf)) return err;
  }
  SendCookieReply(buf, *elem.endpoint);
  return Error();
}

}  // namespace tervane::device
