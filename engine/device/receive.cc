// The receive path: receive tasks that classify datagrams (removing the
// random prefix of handshake messages when obfuscation is on) and judge
// handshake-class ones where they arrive (receive_handshake.cc, with the
// handshake workers), decryption workers, and the per-peer sequential receiver that
// checks counters and inner source addresses, and the delivery shards that
// write to the TUN device.
//
// Ordering mirrors the send path: the receive task appends each peer's
// batch to the peer's inbound lane before it is opened, here or, handed
// over whole, by a decryption worker (crew.h); whoever opens the lane's
// head drains the ready containers from the head (channels.h). The drainer
// does only what must follow the counter order (replay window, timers,
// endpoint, source checks) and sorts the packets by inner flow into the
// peer's delivery shards; the TUN writes happen after the drain, each shard
// by one thread at a time. So one flow's packets reach the host in order,
// and the host's work for different flows (its TCP receive runs inside our
// TUN write) is spread over the threads that hold them.

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/handshake_arrival.h"
#include "engine/device/peer.h"
#include "engine/device/receive_classify.h"
#include "engine/device/turn.h"
#include "engine/tun/tun.h"

namespace tervane::device {

namespace {

struct InboundBatch {
  std::shared_ptr<Peer> peer;
  QueueInboundElementsContainer* elems;
};

inline uint16_t GetU16BE(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

}  // namespace

// The classification lines are per datagram, so each receive task writes at
// most kLinesPerSecond of them: enough to follow a handshake, never a line
// per packet of a flood.
bool ClassifyLineBudget::Take(std::chrono::steady_clock::time_point now) {
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    used_ = 0;
  }
  return used_++ < kLinesPerSecond;
}

void Device::RoutineReceiveIncoming(int max_batch_size, conn::ReceiveFunc recv, std::shared_ptr<Turn> turn) {
  const std::string name = conn::PrettyName(recv);
  log_.Verbosef("Routine: receive incoming {} - started", name);
  const int batch = std::max(1, max_batch_size);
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
    buffers[i] = pool_.GetMessageBuffer();
    bufs[i] = buffers[i]->data;
  }
  // A batch's replacement buffers and elements are taken in one go after
  // its receive (Stock), and what it did not use goes back after it.
  Stock<MessageBuffer> buffer_stock(static_cast<size_t>(batch));
  Stock<QueueInboundElement> element_stock(static_cast<size_t>(batch));
  auto refill = [&](int i) {
    MessageBuffer* b = buffer_stock.Take();
    if (b == nullptr) return false;
    buffers[i] = b;
    bufs[i] = b->data;
    return true;
  };
  // queue_transport adds a transport message in slot i to its peer's batch,
  // or drops it (unknown index, expired keypair, pools at their maximum).
  auto queue_transport = [&](std::span<uint8_t> msg, int i) {
    IndexTableEntry entry = indexTable_.Lookup(GetU32LE(msg.data() + MessageTransportOffsetReceiver));
    if (entry.keypair == nullptr || entry.peer == nullptr) {
      metrics_.Add(Count::DropUnknownPeer);
      return;
    }
    if (MonoNow() - entry.keypair->created > RejectAfterTime) {
      metrics_.Add(Count::DropExpiredKeypair);
      return;
    }
    auto it = std::find_if(batches.begin(), batches.end(),
                           [&](const InboundBatch& b) { return b.peer == entry.peer; });
    if (it == batches.end()) {
      QueueInboundElementsContainer* elems = pool_.TryGetInboundElementsContainer();
      if (elems == nullptr) {
        metrics_.Add(Count::DropQueueFull);
        return;
      }
      batches.push_back({std::move(entry.peer), elems});
      it = batches.end() - 1;
    }
    QueueInboundElement* elem = element_stock.Take();
    if (elem == nullptr) {
      metrics_.Add(Count::DropQueueFull);
      return;
    }
    MessageBuffer* held = buffers[i];
    if (!refill(i)) {
      pool_.PutInboundElement(elem);
      metrics_.Add(Count::DropQueueFull);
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
  LineBatch lines(log_);
  ClassifyLineBudget budget;
  HandshakeArrival arrival(*this);
  int errors_in_a_row = 0;
  // With readers sharing the socket, recv and the lane entries happen only
  // while this task has the turn (turn.h); a lone reader always has it.
  bool have_turn = turn == nullptr;
  // A socket's reads wait for datagrams, and the gauge tells a reader that
  // keeps up (crew.h). The pipe's receive function runs the pipe's loop,
  // TLS and all, inside the call: its time there is work, and its batches
  // spread as they come.
  const bool gauged = UdpMode_.load(std::memory_order_relaxed);
  LoadGauge gauge;
  for (;;) {
    if (gauged) gauge.ReadCalled();  // (waiting for the turn is waiting too)
    if (!have_turn) {
      // Another reader of the socket ended it: its error was logged there.
      if (!turn->Take()) break;
      have_turn = true;
    }
    auto [count, err] = recv(bufs, sizes, eps);
    if (gauged) gauge.ReadReturned();
    if (err) {
      if (err.Is(conn::ErrNetClosed())) break;
      log_.PerPacketf("Failed to receive {} packet: {}", name, err);
      if (!conn::IsTemporary(err)) break;
      if (++errors_in_a_row > 10) break;
      std::this_thread::sleep_for(receive_retry_delay_);
      continue;
    }
    errors_in_a_row = 0;
    count = std::clamp(count, 0, batch);
    metrics_.Add(Count::DatagramsReceived, uint64_t(count));
    buffer_stock.Fill(size_t(count), [&](std::span<MessageBuffer*> s) { return pool_.TryGetMessageBuffers(s); });
    element_stock.Fill(size_t(count),
                       [&](std::span<QueueInboundElement*> s) { return pool_.inboundElements.TryGetMany(s); });

    arrival.BeginBatch();
    {
      // Hold the settings still while this batch is classified.
      ReaderLock a_sec_lock(aSecMux_);
      ClassifyParams params;
      params.a_sec_on = isAdvancedSecurityOn();
      std::shared_ptr<const ASecTables> tables;
      if (params.a_sec_on) tables = LoadASecTables();
      params.tables = tables.get();
      // Relaxed: the type words cannot change while aSecMux is read-held.
      params.transport_type = MessageTransportType.load(std::memory_order_relaxed);
      params.initiation_type = MessageInitiationType.load(std::memory_order_relaxed);
      params.response_type = MessageResponseType.load(std::memory_order_relaxed);
      params.cookie_reply_type = MessageCookieReplyType.load(std::memory_order_relaxed);

      for (int i = 0; i < count; i++) {
        const size_t n = size_t(std::clamp(sizes[i], 0, int(buffers[i]->data.size())));
        if (n < MinMessageSize) {
          metrics_.Add(Count::DropBadLength);
          continue;
        }
        const Classified c = ClassifyDatagram(buffers[i]->data.first(n), params);
        if (log_.verbose && budget.Take(std::chrono::steady_clock::now())) LogClassification(lines, c);
        if (c.kind == DatagramKind::kDrop) {
          const bool unknown = c.note == ClassifyNote::kUnknownType || c.note == ClassifyNote::kASecUnknownType;
          metrics_.Add(unknown ? Count::DropUnknownType : Count::DropBadLength);
        } else if (c.kind == DatagramKind::kTransport) {
          queue_transport(c.msg, i);
        } else if (c.kind == DatagramKind::kHandshake) {
          // Judged here first (receive_handshake.cc): what fails keeps
          // its slot's buffer and never reaches the queue.
          HandshakeLane lane;
          bool load_checked;
          if (!arrival.Admit(*this, c, eps[i], &lane, &load_checked, lines, budget)) continue;
          MessageBuffer* held = buffers[i];
          if (!refill(i)) {
            metrics_.Add(Count::DropQueueFull);
            continue;
          }
          QueueHandshakeElement elem{c.msgType, c.msg, eps[i], held, load_checked};
          // A full lane drops the datagram; its buffer goes back.
          if (!queue_.handshake.TryPut(elem, lane)) {
            pool_.PutMessageBuffer(held);
            metrics_.Add(Count::DropQueueFull);
          }
        }
      }
    }

    arrival.EndBatch();  // cookie replies leave with aSecMux_ released
    pool_.PutMessageBuffers(buffer_stock.Rest());
    pool_.inboundElements.PutMany(element_stock.Rest());

    // The lane entries fix each peer's order; the opening may then run
    // beside the next batch's receive, on another reader, once the batch
    // is worth the turn's hand-over.
    size_t entered = 0;
    size_t kept = 0;
    for (InboundBatch& b : batches) {
      if (b.elems->elems.empty()) {
        pool_.ReleaseInbound(b.elems);
      } else if (b.peer->EnterInbound(b.elems)) {
        entered += b.elems->elems.size();
        batches[kept++] = std::move(b);
      }
    }
    batches.resize(kept);
    if (turn != nullptr && entered > 0 &&
        (entered >= Crew::kHandOverMin || forceTurns_.load(std::memory_order_relaxed))) {
      turn->Pass();
      have_turn = false;
    }
    lines.Flush();

    for (InboundBatch& b : batches) b.peer->WorkInbound(b.elems);
    batches.clear();
  }
  // A socket's readers end together: the others see the turn closed.
  if (have_turn && turn != nullptr) turn->Close();

  for (int i = 0; i < batch; i++) pool_.PutMessageBuffer(buffers[i]);
  log_.Verbosef("Routine: receive incoming {} - stopped", name);
  queue_.decryption.RemoveWriter();
  queue_.handshake.RemoveWriter();
  net_.stopping.Done();
}

void Device::LogClassification(LineBatch& lines, const Classified& c) {
  if (!isAdvancedSecurityOn()) {
    lines.Verbosef("ASec: isAdvancedSecurityOff");
  } else if (c.assumed) {
    lines.Verbosef("ASec: isAdvancedSecurityOn - assumedMsgType={}, msgType={}, junkSize={}", c.assumed_type,
                   c.note == ClassifyNote::kLinedUpOther ? ~c.assumed_type : c.msgType, c.junk_size);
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

void OpenInbound(QueueInboundElementsContainer* elems) {
  std::array<uint8_t, 12> nonce{};
  for (QueueInboundElement* elem : elems->elems) {
    elem->counter = GetU64LE(elem->packet.data() + MessageTransportOffsetCounter);
    PutU64LE(nonce.data() + 4, elem->counter);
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
  log_.Verbosef("Routine: decryption worker {} - started", id);
  crew_.decryption.Work(queue_.decryption.c, [](QueueInboundElementsContainer* elems) {
    OpenInbound(elems);
    // As in RoutineEncryption: the container keeps the peer alive until it
    // is ready, our reference from then on.
    std::shared_ptr<Peer> peer = elems->peer->shared_from_this();
    peer->InboundReady(elems);
  });
  log_.Verbosef("Routine: decryption worker {} - stopped", id);
}

bool Peer::EnterInbound(QueueInboundElementsContainer* elems) {
  // Counted before the running check (see EnterOutbound).
  stopping_.Add(1);
  if (!isRunning_.load(std::memory_order_acquire)) {
    host_.pool().ReleaseInbound(elems);
    stopping_.Done();
    return false;
  }
  size_t bytes = 0;
  for (const QueueInboundElement* elem : elems->elems) bytes += elem->packet.size();
  elems->peer = this;
  // As the TUN reader does (EnterOutbound), the receive task waits a little
  // for room: meanwhile the socket's receive buffer holds what arrives.
  if (!queue_.inbound.PushWaiting(elems, bytes, kLaneWaitMax,
                                 [this] { return !isRunning_.load(std::memory_order_acquire); })) {
    host_.metrics().Add(Count::DropQueueFull, elems->elems.size());
    host_.pool().ReleaseInbound(elems);
    stopping_.Done();
    return false;
  }
  return true;
}

void Peer::WorkInbound(QueueInboundElementsContainer* elems) {
  // As on the send path (WorkOutbound): opened here unless a crew takes
  // the batch whole, and the receive task goes back to receiving.
  if (host_.crew().decryption.Offload(host_.queue().decryption.c, elems, elems->elems.size(), queue_.inbound.Depth())) {
    return;
  }
  OpenInbound(elems);
  InboundReady(elems);
}

void Peer::InboundReady(QueueInboundElementsContainer* elems) {
  // Release pairs with the lane's acquire load.
  elems->ready.store(true, std::memory_order_release);
  queue_.inbound.RunInRuns([this](ContainerList<QueueInboundElementsContainer>& run) {
    const size_t containers = run.size();
    SortRun(run);
    // Last: once the count reaches zero a Stop may finish (the shards'
    // containers hold counts of their own).
    for (size_t i = 0; i < containers; i++) stopping_.Done();
  });
  WriteShards();
}

namespace {

// TunSpan: what the TUN write takes of a packet that passed, the packet
// behind 16 bytes of headroom (the transport header in front of the
// plaintext).
std::span<uint8_t> TunSpan(QueueInboundElement* elem) {
  const size_t at = size_t(elem->packet.data() - elem->buffer->data.data());
  return elem->buffer->data.subspan(at - MessageTransportOffsetContent, MessageTransportOffsetContent + elem->packet.size());
}

// DeliveryShard picks a packet's delivery shard from its addresses, protocol
// and (unfragmented TCP and UDP) ports: a flow always lands in the same one.
// The packet's version and length were checked by SortRun.
int DeliveryShard(std::span<const uint8_t> p, int shards) {
  uint64_t h = 0;
  size_t ports = 0;
  uint8_t proto = 0;
  if (p[0] >> 4 == 4) {
    h = uint64_t(GetU32LE(p.data() + IPv4offsetSrc)) << 32 | GetU32LE(p.data() + IPv4offsetDst);
    proto = p[9];
    const bool fragment = (GetU16BE(p.data() + 6) & 0x3fff) != 0;
    if (!fragment) ports = size_t(p[0] & 0x0f) * 4;
  } else {
    for (size_t i = 0; i < 32; i += 8) h ^= GetU64LE(p.data() + IPv6offsetSrc + i) * (i + 1);
    proto = p[6];
    ports = 40;
  }
  if ((proto == 6 || proto == 17) && ports != 0 && p.size() >= ports + 4) h ^= uint64_t(GetU32LE(p.data() + ports)) << 7;
  h ^= proto;
  h *= 0x9e3779b97f4a7c15ULL;
  return int((h >> 32) % uint64_t(shards));
}

}  // namespace

void Peer::SortRun(ContainerList<QueueInboundElementsContainer>& run) {
  // Reused per thread: a lane's deliveries run on whichever worker drains it.
  thread_local std::vector<std::span<uint8_t>> direct;
  direct.clear();
  // Per shard: the container being filled, and the full ones before it.
  std::array<QueueInboundElementsContainer*, kDeliveryShards> sorted{};
  std::array<ContainerList<QueueInboundElementsContainer>, kDeliveryShards> full;

  QueueInboundElement* tail = nullptr;
  bool data_packet_received = false;
  uint64_t rx_bytes_len = 0;
  for (QueueInboundElementsContainer* c = run.front(); c != nullptr; c = c->next) {
    // What is not sorted into a shard stays in c (compacted in place: its
    // reserved room never reallocates) and goes back with it.
    size_t kept = 0;
    for (QueueInboundElement* elem : c->elems) {
      if (elem->failed) {
        host_.metrics().Add(Count::DropDecryptFailed);
        c->elems[kept++] = elem;
        continue;
      }
      if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, RejectAfterNonce)) {
        host_.metrics().Add(Count::DropReplayed);
        c->elems[kept++] = elem;
        continue;
      }

      tail = elem;
      if (ReceivedWithKeypair(elem->keypair.get())) {
        SetEndpointFromPacket(elem->endpoint);
        timersHandshakeComplete();
        HandshakeCompleted(host_, metrics_);
        SendStagedPackets();
      }
      rx_bytes_len += elem->packet.size() + MinMessageSize;

      if (elem->packet.empty()) {
        host_.log().PerPacketf("{} - Receiving keepalive packet", *this);
        c->elems[kept++] = elem;
        continue;
      }
      data_packet_received = true;

      std::span<uint8_t> packet = elem->packet;
      size_t length;
      bool ok = false;
      switch (packet[0] >> 4) {
        case 4: {
          length = packet.size() < 20 ? 0 : GetU16BE(packet.data() + IPv4offsetTotalLength);
          if (length < 20 || length > packet.size()) {
            host_.metrics().Add(Count::DropBadLength);
            break;
          }
          packet = packet.first(length);
          if (host_.allowedips().Lookup(packet.subspan(IPv4offsetSrc, 4)) != this) {
            host_.log().PerPacketf("IPv4 packet with disallowed source address from {}", *this);
            host_.metrics().Add(Count::DropDisallowedSource);
            break;
          }
          ok = true;
          break;
        }
        case 6: {
          // size_t: 40 + 65535 must not wrap.
          length = packet.size() < 40 ? ~size_t(0) : size_t(GetU16BE(packet.data() + IPv6offsetPayloadLength)) + 40;
          if (length > packet.size()) {
            host_.metrics().Add(Count::DropBadLength);
            break;
          }
          packet = packet.first(length);
          if (host_.allowedips().Lookup(packet.subspan(IPv6offsetSrc, 16)) != this) {
            host_.log().PerPacketf("IPv6 packet with disallowed source address from {}", *this);
            host_.metrics().Add(Count::DropDisallowedSource);
            break;
          }
          ok = true;
          break;
        }
        default:
          host_.log().PerPacketf("Packet with invalid IP version from {}", *this);
          host_.metrics().Add(Count::DropUnknownType);
          break;
      }
      if (!ok) {
        c->elems[kept++] = elem;
        continue;
      }
      elem->packet = packet;
      // Into its flow's shard; a shard without a container (the pools at
      // their maximum) keeps the packet in this one, written right below.
      const int s = DeliveryShard(packet, kDeliveryShards);
      // A container holds what it has room for (never reallocated); a
      // full one waits in line for the shard.
      if (sorted[s] != nullptr && sorted[s]->elems.size() == sorted[s]->elems.capacity()) {
        full[s].push_back(sorted[s]);
        sorted[s] = nullptr;
      }
      if (sorted[s] == nullptr) sorted[s] = host_.pool().TryGetInboundElementsContainer();
      if (sorted[s] == nullptr) {
        direct.push_back(TunSpan(elem));
        c->elems[kept++] = elem;
        continue;
      }
      sorted[s]->elems.push_back(elem);
    }
    c->elems.resize(kept);  // shrinking never allocates
  }

  rxBytes_.fetch_add(rx_bytes_len, std::memory_order_relaxed);
  if (tail != nullptr) {
    SetEndpointFromPacket(tail->endpoint);
    keepKeyFreshReceiving();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (data_packet_received) timersDataReceived();

  // The shards' containers go in flight, counted until written; the run's
  // own give back what stays in them.
  {
    MutexLock l(shards_.mu);
    for (int s = 0; s < kDeliveryShards; s++) {
      if (sorted[s] != nullptr) full[s].push_back(sorted[s]);
      while (QueueInboundElementsContainer* c = full[s].pop_front()) {
        stopping_.Add(1);
        shards_.pending[s].push_back(c);
      }
    }
  }
  WriteTun(direct);
  while (QueueInboundElementsContainer* c = run.pop_front()) host_.pool().ReleaseInbound(c);
}

void Peer::WriteTun(std::vector<std::span<uint8_t>>& bufs) {
  if (bufs.empty()) return;
  // Every packet here passed its Poly1305 tag: its checksums are the
  // sender's, and need no second look.
  auto [written, err] = host_.tun_device().WriteBatch(bufs, int(MessageTransportOffsetContent),
                                                    tun::WriteOptions{.checksums_verified = true});
  if (err && !host_.isClosed()) host_.log().Errorf("Failed to write packets to TUN device: {}", err);
  bufs.clear();
}

void Peer::WriteShards() {
  // Every shard with packets and no writer is written here; a shard another
  // thread writes is left to it (it looks again before it lets go).
  for (;;) {
    ContainerList<QueueInboundElementsContainer> mine;
    int s = 0;
    {
      MutexLock l(shards_.mu);
      while (s < kDeliveryShards && (shards_.writing[s] || shards_.pending[s].empty())) s++;
      if (s == kDeliveryShards) return;
      shards_.writing[s] = true;
      std::swap(mine, shards_.pending[s]);
    }
    for (;;) {
      // One TUN write for everything the shard held: several runs' worth of
      // one flow coalesce as they would have in one run.
      thread_local std::vector<std::span<uint8_t>> bufs;
      bufs.clear();
      for (QueueInboundElementsContainer* c = mine.front(); c != nullptr; c = c->next) {
        for (QueueInboundElement* elem : c->elems) bufs.push_back(TunSpan(elem));
      }
      WriteTun(bufs);
      while (QueueInboundElementsContainer* c = mine.pop_front()) {
        host_.pool().ReleaseInbound(c);
        stopping_.Done();
      }
      MutexLock l(shards_.mu);
      if (shards_.pending[s].empty()) {
        shards_.writing[s] = false;
        break;
      }
      std::swap(mine, shards_.pending[s]);
    }
  }
}

void Peer::keepKeyFreshReceiving() {
  if (timers_.sentLastMinuteHandshake.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (keypair != nullptr && keypair->isInitiator && host_.MonoNow() - keypair->created > LastMinuteRekeyTime) {
    timers_.sentLastMinuteHandshake.store(true, std::memory_order_relaxed);
    (void)SendHandshakeInitiation(false);  // logs its own failure; the retransmit timer retries
  }
}

}  // namespace tervane::device
