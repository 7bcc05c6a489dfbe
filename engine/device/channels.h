// Queue elements, per-batch containers, the device-wide work queues and each
// peer's in-order lanes.
//
// Ownership: a message buffer, element or container has exactly one holder at
// a time. An element owns its buffer while it is in flight; a container owns
// its elements. Whoever takes an object out of a queue becomes its holder and
// must hand it on or give it back to the device pools (see pools.h).
//
// Order without per-peer threads: a container is appended to its peer's lane
// (in order) before it goes to a crypto worker. The worker marks it ready
// when every element is done and then runs the lane: whoever finds the
// lane's head ready while nobody else is draining it becomes the lane's one
// drainer and sends (or delivers) ready containers from the head until the
// head is not ready; the worker that later readies that head takes over. So
// a peer's packets leave and arrive in lane order on whatever worker happens
// to hold them (on arrival: each inner flow in order, see receive.cc), and
// no thread ever waits for another's crypto.
//
// Thread-safety: the queues and lanes are safe for any number of producers
// and consumers. Elements and containers are not; a container's contents are
// handed from its crypto worker to its lane drainer by `ready` (release on
// store, acquire on load).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "engine/device/handshake_queue.h"
#include "engine/device/turn.h"
#include "engine/noise/constants.h"

namespace tervane::conn {
class Endpoint;
}  // namespace tervane::conn

namespace tervane::device {

class Peer;
struct Keypair;

// MessageBuffer is one pooled datagram buffer of a fixed capacity (pools.h
// has the size classes). Plain bytes; not zeroed (every user writes before
// it reads).
struct MessageBuffer {
  explicit MessageBuffer(size_t capacity)
      : storage(std::make_unique_for_overwrite<uint8_t[]>(capacity)), data(storage.get(), capacity) {}
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  const std::unique_ptr<uint8_t[]> storage;
  const std::span<uint8_t> data;  // all of storage
};

// QueueOutboundElement is one packet on its way to the network.
struct QueueOutboundElement {
  MessageBuffer* buffer = nullptr;   // owned while in flight
  // Before sealing: the plaintext at offset 16 of buffer (empty for a
  // keepalive). After sealing: the whole transport message from offset 0.
  std::span<uint8_t> packet;
  uint64_t nonce = 0;                 // message counter, set at staging
  std::shared_ptr<Keypair> keypair;   // keys it is sealed with
  Peer* peer = nullptr;               // destination; the peer outlives it
};

// QueueInboundElement is one received transport message.
struct QueueInboundElement {
  MessageBuffer* buffer = nullptr;
  // The received message with any prefix removed; after opening the
  // plaintext at offset 16 of the message (possibly empty).
  std::span<uint8_t> packet;
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<conn::Endpoint> endpoint;  // source of the datagram
  // Set when opening failed authentication; distinct from an empty plaintext.
  bool failed = false;
};

// The packets of one batch for one peer. `elems` is reserved for a full batch
// when the container is made, so filling it never allocates.
template <typename Elem>
struct ElementsContainer {
  std::vector<Elem*> elems;
  // Set (release) by the crypto worker once every element is done; read
  // (acquire) by the lane drainer before it touches the elements.
  std::atomic<bool> ready{false};
  Peer* peer = nullptr;                 // the lane it is in; set when queued
  size_t bytes = 0;                     // counted against the lane's bound
  ElementsContainer* next = nullptr;    // link of the list it is in
};

using QueueOutboundElementsContainer = ElementsContainer<QueueOutboundElement>;
using QueueInboundElementsContainer = ElementsContainer<QueueInboundElement>;

// ContainerList is an intrusive FIFO of containers (linked through `next`),
// so an idle peer's queues cost two pointers and allocate nothing.
// REQUIRES: external synchronisation.
template <typename C>
class ContainerList {
 public:
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  C* front() const { return head_; }
  void push_back(C* c) {
    c->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = c;
    } else {
      head_ = c;
    }
    tail_ = c;
    size_++;
  }
  C* pop_front() {
    C* c = head_;
    if (c == nullptr) return nullptr;
    head_ = static_cast<C*>(c->next);
    if (head_ == nullptr) tail_ = nullptr;
    c->next = nullptr;
    size_--;
    return c;
  }

 private:
  C* head_ = nullptr;
  C* tail_ = nullptr;
  size_t size_ = 0;
};

// StagedQueue holds a peer's containers waiting for a keypair: at most
// `capacity` of them, oldest first. Thread-safe.
class StagedQueue {
 public:
  explicit StagedQueue(size_t capacity) : capacity_(capacity) {}
  // TryPut appends unless full; on failure the container stays with the
  // caller.
  bool TryPut(QueueOutboundElementsContainer* c) TV_EXCLUDES(mu_);
  std::optional<QueueOutboundElementsContainer*> TryTake() TV_EXCLUDES(mu_);
  size_t Len() TV_EXCLUDES(mu_);

 private:
  const size_t capacity_;
  Mutex mu_;
  ContainerList<QueueOutboundElementsContainer> list_ TV_GUARDED_BY(mu_);
};

// Lane is one direction of one peer's in-order stage (see the top of this
// file). It bounds what it holds in packets and bytes: a container that
// would pass either bound is refused, so under a flood the excess is
// dropped at the lane's entry instead of adding latency behind it.
// Thread-safety: all methods are thread-safe.
template <typename C>
class Lane {
 public:
  // Bounds past 2^32 - 1 count as 2^32 - 1 (32-bit bounds keep a peer's two
  // lanes small).
  Lane(size_t max_packets, size_t max_bytes) : max_packets_(clamp32(max_packets)), max_bytes_(clamp32(max_bytes)) {}

  // Push appends c (not ready) unless the lane would then hold more than its
  // bounds; false leaves c with the caller. A lane always takes a container
  // when it is empty, so a batch larger than the bounds still moves.
  bool Push(C* c, size_t bytes) TV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return PushLocked(c, bytes);
  }

  // PushWaiting is Push that, at a full lane, waits up to max_wait for room:
  // the drainer wakes it when it takes containers off the head, and Wake
  // does once stopped() has turned true. stopped is read under the lane's
  // lock, so a Wake after it turns true is never missed. The lock is free
  // while waiting. false leaves c with the caller.
  template <typename Stopped>
  bool PushWaiting(C* c, size_t bytes, std::chrono::nanoseconds max_wait, Stopped&& stopped)
      TV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (PushLocked(c, bytes)) return true;
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    waiters_++;
    bool pushed = false;
    while (!stopped()) {
      const bool timed_out = !room_.WaitUntil(mu_, deadline);
      pushed = PushLocked(c, bytes);
      if (pushed || timed_out) break;
    }
    waiters_--;
    return pushed;
  }

  // Wake releases every producer waiting in PushWaiting to look at its
  // stopped() again (for a peer that stops).
  void Wake() TV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    room_.NotifyAll();
  }

  // RunInRuns drains ready containers from the head, in order, unless
  // another thread is draining already: each time through process(run)
  // with every ready container at the head (at most kRunMax), so batches
  // sealed or opened on several threads still leave together in one send
  // or one TUN write. process owns the containers of run.
  static constexpr size_t kRunMax = 8;
  template <typename F>
  void RunInRuns(F&& process) TV_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (draining_ || !HeadReadyLocked()) return;
      draining_ = true;
    }
    for (;;) {
      ContainerList<C> run;
      {
        MutexLock l(mu_);
        while (run.size() < kRunMax && HeadReadyLocked()) run.push_back(PopLocked());
        if (run.empty()) {
          draining_ = false;
          return;
        }
        RoomFreedLocked();
      }
      process(run);
    }
  }

  // Run is RunInRuns one container at a time: process(c) owns c.
  template <typename F>
  void Run(F&& process) TV_EXCLUDES(mu_) {
    RunInRuns([&](ContainerList<C>& run) {
      while (C* c = run.pop_front()) process(c);
    });
  }

  // TakeAll empties the lane (for a stopped peer whose work has all
  // finished); the caller owns the containers.
  ContainerList<C> TakeAll() TV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    ContainerList<C> out;
    while (!list_.empty()) out.push_back(PopLocked());
    RoomFreedLocked();
    return out;
  }

  size_t Packets() TV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return packets_;
  }
  // Depth: the containers in the lane, read without the lock (a hint for
  // producers deciding whether to hand theirs on).
  size_t Depth() const { return depth_.load(std::memory_order_relaxed); }

  // Waiting is the number of producers waiting in PushWaiting.
  int Waiting() TV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return waiters_;
  }

 private:
  bool PushLocked(C* c, size_t bytes) TV_REQUIRES(mu_) {
    const size_t n = c->elems.size();
    if (!list_.empty() && (packets_ + n > max_packets_ || bytes_ + bytes > max_bytes_)) return false;
    packets_ += n;
    bytes_ += bytes;
    c->bytes = bytes;
    list_.push_back(c);
    depth_.store(list_.size(), std::memory_order_relaxed);
    return true;
  }
  // Wakes the producers waiting for room, if any (most of the time there
  // are none, and no wake-up is paid for).
  void RoomFreedLocked() TV_REQUIRES(mu_) {
    if (waiters_ > 0) room_.NotifyAll();
  }
  bool HeadReadyLocked() TV_REQUIRES(mu_) {
    // Acquire pairs with the crypto worker's release store of `ready`.
    return !list_.empty() && list_.front()->ready.load(std::memory_order_acquire);
  }
  C* PopLocked() TV_REQUIRES(mu_) {
    C* c = list_.pop_front();
    depth_.store(list_.size(), std::memory_order_relaxed);
    packets_ -= c->elems.size();
    bytes_ -= c->bytes;
    return c;
  }

  static uint32_t clamp32(size_t v) {
    return static_cast<uint32_t>(std::min<size_t>(v, UINT32_MAX));
  }

  const uint32_t max_packets_;
  const uint32_t max_bytes_;
  Mutex mu_;
  ContainerList<C> list_ TV_GUARDED_BY(mu_);
  size_t packets_ TV_GUARDED_BY(mu_) = 0;
  size_t bytes_ TV_GUARDED_BY(mu_) = 0;
  bool draining_ TV_GUARDED_BY(mu_) = false;
  std::atomic<size_t> depth_{0};  // list_.size(), stored under mu_
  // Producers waiting in PushWaiting, and how they are woken (waits on mu_).
  int waiters_ TV_GUARDED_BY(mu_) = 0;
  CondVar room_;
};

// Bounds of one peer's lane per direction: room for a few milliseconds of
// one peer's traffic, so a worker that is scheduled late does not turn into
// loss. What the daemon can pin in all is bounded by the pools (pools.h);
// the producers wait briefly at a full lane (Lane::PushWaiting from
// EnterOutbound and EnterInbound), so the excess waits in the kernel's
// queues, and beyond that is dropped.
inline constexpr size_t kLaneMaxPackets = 2048;
inline constexpr size_t kLaneMaxBytes = 1024 * 1024;
// How long a producer waits for room in a full lane before it drops the
// batch.
inline constexpr std::chrono::nanoseconds kLaneWaitMax = std::chrono::milliseconds(20);

// WriterCountedQueue is a device-wide queue that closes once its last writer
// has deregistered. It starts with one writer: the device itself, released
// when the device closes. Readers end when Take returns nullopt (closed and
// drained).
template <typename T>
struct WriterCountedQueue {
  explicit WriterCountedQueue(size_t capacity) : c(capacity) { c.AddWriters(1); }
  void AddWriters(int n) { c.AddWriters(n); }
  void RemoveWriter() { c.RemoveWriter(); }

  BoundedQueue<T> c;
};

using outboundQueue = WriterCountedQueue<QueueOutboundElementsContainer*>;
using inboundQueue = WriterCountedQueue<QueueInboundElementsContainer*>;
// The handshake queue has two lanes and wakes its workers in batches
// (handshake_queue.h).
using handshakeQueue = HandshakeQueue;

std::unique_ptr<outboundQueue> newOutboundQueue();
std::unique_ptr<inboundQueue> newInboundQueue();
std::unique_ptr<handshakeQueue> newHandshakeQueue();

// DeviceQueues is the `queue` record of a Device.
struct DeviceQueues {
  outboundQueue encryption{QueueOutboundSize};
  inboundQueue decryption{QueueInboundSize};
  handshakeQueue handshake{QueueHandshakeSize};
};

class DevicePools;

// PeerQueues is the `queue` record of a Peer. `staged` holds containers
// waiting for a keypair; when full, the oldest is dropped (StagePackets).
// Whoever takes a staged container enters it in `outbound` while it has
// `entering` (turn.h), so containers enter the lane in the order they were
// staged, whichever threads take them (SendStagedPackets).
// `outbound` and `inbound` are the peer's in-order lanes. Whatever they
// still hold when they are destroyed goes back to the pools, which must
// outlive them.
struct PeerQueues {
  explicit PeerQueues(DevicePools* pools)
      : pools(pools), staged(QueueStagedSize), outbound(kLaneMaxPackets, kLaneMaxBytes),
        inbound(kLaneMaxPackets, kLaneMaxBytes) {}
  ~PeerQueues();
  PeerQueues(const PeerQueues&) = delete;
  PeerQueues& operator=(const PeerQueues&) = delete;

  DevicePools* const pools;
  StagedQueue staged;
  Turn entering;
  Lane<QueueOutboundElementsContainer> outbound;
  Lane<QueueInboundElementsContainer> inbound;
};

}  // namespace tervane::device

namespace tervane::device {

// calculatePaddingSize is the number of zero bytes appended to a transport
// plaintext of packet_size bytes so that its length hides the packet's: up to
// a multiple of 16, but never past the MTU (mtu 0: always to a multiple of 16).
size_t calculatePaddingSize(size_t packet_size, size_t mtu);

}  // namespace tervane::device
