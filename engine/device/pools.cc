/*
 * Hands out and takes back the message buffers, elements and containers that carry packets through
 * a device, each kind from its own bounded WaitPool. A packet's buffer hangs on an element, and a
 * batch of elements hangs on a container, so the release calls unwind in that order: buffers,
 * elements, then the container. Objects are reset partly when they go back and partly when they
 * are taken out, so both halves are needed for a clean reuse. The queues at the end hold
 * containers, and a peer's queues give back what is left in them when destroyed.
 */
#include "engine/device/pools.h"

namespace tervane::device {

// The container lambdas read batch_size_ through `this` when a container is made, not here, so a
// later PopulatePools still takes effect. For large buffers the keep limit is 4096 / 16 = 256,
// equal to their maximum, so a returned one is kept rather than freed.
DevicePools::DevicePools()
    : inboundElementsContainer(kMaxContainers, kKeepFreeContainers,
                               [this] {
                                 auto c = std::make_unique<QueueInboundElementsContainer>();
                                 // Runs only for a new container; clear() on return keeps the
                                 // capacity, so reuse needs no allocation up to the batch size.
                                 c->elems.reserve(batch_size_);
                                 return c;
                               }),
      outboundElementsContainer(kMaxContainers, kKeepFreeContainers,
                                [this] {
                                  auto c = std::make_unique<QueueOutboundElementsContainer>();
                                  c->elems.reserve(batch_size_);
                                  return c;
                                }),
      messageBuffers(kMaxSmallBuffers, kKeepFreeBuffers,
                     [] { return std::make_unique<MessageBuffer>(kSmallMessageBufferSize); }),
      large_message_buffers(kMaxLargeBuffers, kKeepFreeBuffers / 16,
                          [] { return std::make_unique<MessageBuffer>(kLargeMessageBufferSize); }),
      inboundElements(kMaxElements, kKeepFreeBuffers, [] { return std::make_unique<QueueInboundElement>(); }),
      outboundElements(kMaxElements, kKeepFreeBuffers, [] { return std::make_unique<QueueOutboundElement>(); }) {}

void DevicePools::PopulatePools(size_t batch_size) { batch_size_ = batch_size == 0 ? 1 : batch_size; }

namespace {

// Resets a container as it leaves the pool; elems was already emptied on its return. Null from a
// TryGet passes through.
template <typename C>
C* Fresh(C* c) {
  if (c != nullptr) {
    c->ready.store(false, std::memory_order_relaxed);  // published by the queue hand-off
    c->peer = nullptr;
    c->bytes = 0;
    c->next = nullptr;
  }
  return c;
}

}  // namespace

QueueInboundElementsContainer* DevicePools::GetInboundElementsContainer() {
  return Fresh(inboundElementsContainer.Get());
}
QueueInboundElementsContainer* DevicePools::TryGetInboundElementsContainer() {
  return Fresh(inboundElementsContainer.TryGet());
}

void DevicePools::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  // Only forgets the pointers. Elements still listed here would stay counted as handed out, so
  // ReleaseInbound returns them first.
  c->elems.clear();
  inboundElementsContainer.Put(c);
}

QueueOutboundElementsContainer* DevicePools::GetOutboundElementsContainer() {
  return Fresh(outboundElementsContainer.Get());
}
QueueOutboundElementsContainer* DevicePools::TryGetOutboundElementsContainer() {
  return Fresh(outboundElementsContainer.TryGet());
}

void DevicePools::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  c->elems.clear();
  outboundElementsContainer.Put(c);
}

MessageBuffer* DevicePools::GetMessageBuffer() {
  // The class is chosen before any wait, so a Get that waits across an MTU change still returns
  // the earlier class.
  return large_.load(std::memory_order_relaxed) ? large_message_buffers.Get() : messageBuffers.Get();
}

MessageBuffer* DevicePools::TryGetMessageBuffer() {
  return large_.load(std::memory_order_relaxed) ? large_message_buffers.TryGet() : messageBuffers.TryGet();
}

void DevicePools::PutMessageBuffer(MessageBuffer* b) {
  if (b == nullptr) return;
  // The buffer's own size picks the pool, not large_, which may have changed since it was taken. A
  // buffer must therefore come back with the data size it was made with.
  if (b->data.size() == kSmallMessageBufferSize) {
    messageBuffers.Put(b);
  } else {
    large_message_buffers.Put(b);
  }
}

size_t DevicePools::TryGetMessageBuffers(std::span<MessageBuffer*> out) {
  return large_.load(std::memory_order_relaxed) ? large_message_buffers.TryGetMany(out)
                                                : messageBuffers.TryGetMany(out);
}

void DevicePools::PutMessageBuffers(std::span<MessageBuffer* const> bufs) {
  // Both classes may be in one batch (the MTU changed in between).
  std::array<MessageBuffer*, 64> small, large;
  while (!bufs.empty()) {
    // Splits to fit the arrays: 150 buffers go as 64, 64 and 22.
    const auto part = bufs.first(std::min(bufs.size(), small.size()));
    bufs = bufs.subspan(part.size());
    size_t n_small = 0, n_large = 0;
    for (MessageBuffer* b : part) {
      // PutMany has no null check; a null would enter the free list and lower the count.
      if (b == nullptr) continue;
      (b->data.size() == kSmallMessageBufferSize ? small[n_small++] : large[n_large++]) = b;
    }
    messageBuffers.PutMany(std::span<MessageBuffer* const>(small.data(), n_small));
    large_message_buffers.PutMany(std::span<MessageBuffer* const>(large.data(), n_large));
  }
}

namespace {

void ClearInbound(QueueInboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->counter = 0;
  e->keypair.reset();
  e->endpoint.reset();
  e->failed = false;
}

// Leaves nonce alone; NewOutboundElement sets it.
void ClearOutbound(QueueOutboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->keypair.reset();
  e->peer = nullptr;
}

}  // namespace

void DevicePools::PutInboundElement(QueueInboundElement* e) {
  ClearInbound(e);
  inboundElements.Put(e);
}

void DevicePools::PutOutboundElement(QueueOutboundElement* e) {
  ClearOutbound(e);
  outboundElements.Put(e);
}

QueueOutboundElement* DevicePools::NewOutboundElement() {
  QueueOutboundElement* e = GetOutboundElement();
  // May wait at the buffer maximum while already holding the element.
  e->buffer = GetMessageBuffer();
  e->nonce = 0;
  return e;
}

namespace {

// ReleaseAll gives back a container's elements and their buffers, each
// pool's lock taken once per chunk of a batch instead of twice per packet.
template <typename E, typename Clear>
void ReleaseAll(DevicePools& pools, std::vector<E*>& elems, WaitPool<E>& elem_pool, Clear clear) {
  constexpr size_t kChunk = 64;
  std::array<MessageBuffer*, kChunk> bufs;
  for (size_t at = 0; at < elems.size(); at += kChunk) {
    const std::span<E* const> part = std::span<E* const>(elems).subspan(at, std::min(kChunk, elems.size() - at));
    size_t n = 0;
    for (E* e : part) {
      // The buffer must be collected before clear() wipes the only pointer to it.
      if (e->buffer != nullptr) bufs[n++] = e->buffer;
      clear(e);
    }
    pools.PutMessageBuffers(std::span<MessageBuffer* const>(bufs.data(), n));
    elem_pool.PutMany(part);
  }
}

}  // namespace

void DevicePools::ReleaseOutbound(QueueOutboundElementsContainer* c) {
  ReleaseAll(*this, c->elems, outboundElements, ClearOutbound);
  PutOutboundElementsContainer(c);
}

void DevicePools::ReleaseInbound(QueueInboundElementsContainer* c) {
  ReleaseAll(*this, c->elems, inboundElements, ClearInbound);
  PutInboundElementsContainer(c);
}

// --- queues ---

std::unique_ptr<outboundQueue> newOutboundQueue() { return std::make_unique<outboundQueue>(QueueOutboundSize); }
std::unique_ptr<inboundQueue> newInboundQueue() { return std::make_unique<inboundQueue>(QueueInboundSize); }
std::unique_ptr<handshakeQueue> newHandshakeQueue() { return std::make_unique<handshakeQueue>(QueueHandshakeSize); }

// On false the caller still owns the container.
bool StagedQueue::TryPut(QueueOutboundElementsContainer* c) {
  MutexLock l(mu_);
  if (list_.size() >= capacity_) return false;
  list_.push_back(c);
  return true;
}

std::optional<QueueOutboundElementsContainer*> StagedQueue::TryTake() {
  MutexLock l(mu_);
  if (list_.empty()) return std::nullopt;
  return list_.pop_front();
}

size_t StagedQueue::Len() {
  MutexLock l(mu_);
  return list_.size();
}

PeerQueues::~PeerQueues() {
  while (auto c = staged.TryTake()) pools->ReleaseOutbound(*c);
  // A stopped peer's lanes are empty; these only catch what a peer that
  // never stopped left behind.
  for (auto l = outbound.TakeAll(); !l.empty();) pools->ReleaseOutbound(l.pop_front());
  // Each container leaves the list before its release, which may free it.
  for (auto l = inbound.TakeAll(); !l.empty();) pools->ReleaseInbound(l.pop_front());
}

}  // namespace tervane::device
