// Queue elements, per-batch containers and the queues that connect the TUN
// reader, the receive tasks, the crypto workers and each peer's sequential
// sender and receiver.
//
// Ownership: a message buffer, element or container has exactly one holder at
// a time. An element owns its buffer while it is in flight; a container owns
// its elements. Whoever takes an object out of a queue becomes its holder and
// must hand it on or give it back to the device pools (see pools.h).
//
// Thread-safety: the queues are safe for any number of producers and
// consumers. Elements and containers are not; access to a container's
// contents is ordered by its hand-off lock `mu` (see ContainerGate).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/sync.h"
#include "engine/noise/constants.h"

namespace tervane::conn {
class Endpoint;
}  // namespace tervane::conn

namespace tervane::device {

class Peer;
struct Keypair;

// MessageBuffer is one pooled datagram buffer. Plain bytes; not zeroed on
// reuse (every user writes before it reads).
struct MessageBuffer {
  std::array<uint8_t, MaxMessageSize> data;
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

// QueueHandshakeElement is a handshake-class message travelling by value to
// the handshake workers; it owns `buffer`.
struct QueueHandshakeElement {
  uint32_t msgType = 0;
  std::span<uint8_t> packet;  // the message with any prefix removed
  std::shared_ptr<conn::Endpoint> endpoint;
  MessageBuffer* buffer = nullptr;
};

// ContainerGate is the hand-off lock of a container. Unlike a mutex it may be
// released by a task other than the one that took it: the producer locks it
// before queueing the container, the crypto worker unlocks it when every
// element is done, and the sequential task locks it to wait for that worker.
class ContainerGate {
 public:
  void Lock() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !locked_; });
    locked_ = true;
  }
  void Unlock() {
    // Notify under the lock: the waiter may hand the container back to its
    // pool as soon as it runs.
    std::lock_guard<std::mutex> l(mu_);
    locked_ = false;
    cv_.notify_all();
  }
  // Reset forgets a lock left by the last holder (a container may go back to
  // its pool locked).
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    locked_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;  // guarded by mu_
};

// The packets of one batch for one peer. `elems` is reserved for a full batch
// when the container is made, so filling it never allocates.
struct QueueOutboundElementsContainer {
  ContainerGate mu;
  std::vector<QueueOutboundElement*> elems;
};

struct QueueInboundElementsContainer {
  ContainerGate mu;
  std::vector<QueueInboundElement*> elems;
};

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
using handshakeQueue = WriterCountedQueue<QueueHandshakeElement>;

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

// Per-peer queues bound to their device's pools: whatever they still hold
// when they are destroyed goes back to the pools. A nullptr container tells
// the peer's sequential task to end. The pools must outlive the queue.
struct autodrainingOutboundQueue {
  explicit autodrainingOutboundQueue(DevicePools* pools)
      : pools(pools), c(QueueOutboundSize) {}
  ~autodrainingOutboundQueue();
  autodrainingOutboundQueue(const autodrainingOutboundQueue&) = delete;
  autodrainingOutboundQueue& operator=(const autodrainingOutboundQueue&) = delete;

  DevicePools* const pools;
  BoundedQueue<QueueOutboundElementsContainer*> c;
};

struct autodrainingInboundQueue {
  explicit autodrainingInboundQueue(DevicePools* pools)
      : pools(pools), c(QueueInboundSize) {}
  ~autodrainingInboundQueue();
  autodrainingInboundQueue(const autodrainingInboundQueue&) = delete;
  autodrainingInboundQueue& operator=(const autodrainingInboundQueue&) = delete;

  DevicePools* const pools;
  BoundedQueue<QueueInboundElementsContainer*> c;
};

std::unique_ptr<autodrainingOutboundQueue> newAutodrainingOutboundQueue(DevicePools* pools);
std::unique_ptr<autodrainingInboundQueue> newAutodrainingInboundQueue(DevicePools* pools);

// flushOutboundQueue / flushInboundQueue empty a per-peer queue without
// waiting: each container is locked first (waiting for a worker still on it),
// then its buffers, elements and the container go back to the pools.
void flushOutboundQueue(DevicePools& pools, autodrainingOutboundQueue& q);
void flushInboundQueue(DevicePools& pools, autodrainingInboundQueue& q);

// PeerQueues is the `queue` record of a Peer. `staged` holds containers
// waiting for a keypair; when full, the oldest is dropped (StagePackets).
struct PeerQueues {
  explicit PeerQueues(DevicePools* pools) : staged(QueueStagedSize), outbound(pools), inbound(pools) {}
  ~PeerQueues();  // staged containers go back to the pools
  PeerQueues(const PeerQueues&) = delete;
  PeerQueues& operator=(const PeerQueues&) = delete;

  BoundedQueue<QueueOutboundElementsContainer*> staged;
  autodrainingOutboundQueue outbound;
  autodrainingInboundQueue inbound;
};

}  // namespace tervane::device

namespace tervane::device {

// calculatePaddingSize is the number of zero bytes appended to a transport
// plaintext of packetSize bytes so that its length hides the packet's: up to
// a multiple of 16, but never past the MTU (mtu 0: always to a multiple of 16).
size_t calculatePaddingSize(size_t packetSize, size_t mtu);

}  // namespace tervane::device
