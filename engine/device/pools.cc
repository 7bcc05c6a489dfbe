#include "engine/device/pools.h"

namespace tervane::device {

DevicePools::DevicePools()
    : inboundElementsContainer(PreallocatedBuffersPerPool,
                               [this] {
                                 auto c = std::make_unique<QueueInboundElementsContainer>();
                                 c->elems.reserve(batchSize_);
                                 return c;
                               }),
      outboundElementsContainer(PreallocatedBuffersPerPool,
                                [this] {
                                  auto c = std::make_unique<QueueOutboundElementsContainer>();
                                  c->elems.reserve(batchSize_);
                                  return c;
                                }),
      // Value-initialised: a new buffer is zeroed.
      messageBuffers(PreallocatedBuffersPerPool, [] { return std::make_unique<MessageBuffer>(); }),
      inboundElements(PreallocatedBuffersPerPool, [] { return std::make_unique<QueueInboundElement>(); }),
      outboundElements(PreallocatedBuffersPerPool, [] { return std::make_unique<QueueOutboundElement>(); }) {}

void DevicePools::PopulatePools(size_t batchSize) { batchSize_ = batchSize == 0 ? 1 : batchSize; }

QueueInboundElementsContainer* DevicePools::GetInboundElementsContainer() {
  QueueInboundElementsContainer* c = inboundElementsContainer.Get();
  c->mu.Reset();
  return c;
}

void DevicePools::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  inboundElementsContainer.Put(c);
}

QueueOutboundElementsContainer* DevicePools::GetOutboundElementsContainer() {
  QueueOutboundElementsContainer* c = outboundElementsContainer.Get();
  c->mu.Reset();
  return c;
}

void DevicePools::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  c->elems.clear();
  outboundElementsContainer.Put(c);
}

void DevicePools::PutInboundElement(QueueInboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->counter = 0;
  e->keypair.reset();
  e->endpoint.reset();
  e->failed = false;
  inboundElements.Put(e);
}

void DevicePools::PutOutboundElement(QueueOutboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->keypair.reset();
  e->peer = nullptr;
  outboundElements.Put(e);
}

QueueOutboundElement* DevicePools::NewOutboundElement() {
  QueueOutboundElement* e = GetOutboundElement();
  e->buffer = GetMessageBuffer();
  e->nonce = 0;
  return e;
}

void DevicePools::ReleaseOutbound(QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* e : c->elems) {
    PutMessageBuffer(e->buffer);
    PutOutboundElement(e);
  }
  PutOutboundElementsContainer(c);
}

void DevicePools::ReleaseInbound(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* e : c->elems) {
    PutMessageBuffer(e->buffer);
    PutInboundElement(e);
  }
  PutInboundElementsContainer(c);
}

// --- queues ---

std::unique_ptr<outboundQueue> newOutboundQueue() { return std::make_unique<outboundQueue>(QueueOutboundSize); }
std::unique_ptr<inboundQueue> newInboundQueue() { return std::make_unique<inboundQueue>(QueueInboundSize); }
std::unique_ptr<handshakeQueue> newHandshakeQueue() { return std::make_unique<handshakeQueue>(QueueHandshakeSize); }

std::unique_ptr<autodrainingOutboundQueue> newAutodrainingOutboundQueue(DevicePools* pools) {
  return std::make_unique<autodrainingOutboundQueue>(pools);
}
std::unique_ptr<autodrainingInboundQueue> newAutodrainingInboundQueue(DevicePools* pools) {
  return std::make_unique<autodrainingInboundQueue>(pools);
}

void flushOutboundQueue(DevicePools& pools, autodrainingOutboundQueue& q) {
  while (auto c = q.c.TryTake()) {
    if (*c == nullptr) continue;  // a stop marker nobody took
    (*c)->mu.Lock();
    pools.ReleaseOutbound(*c);
  }
}

void flushInboundQueue(DevicePools& pools, autodrainingInboundQueue& q) {
  while (auto c = q.c.TryTake()) {
    if (*c == nullptr) continue;
    (*c)->mu.Lock();
    pools.ReleaseInbound(*c);
  }
}

autodrainingOutboundQueue::~autodrainingOutboundQueue() { flushOutboundQueue(*pools, *this); }
autodrainingInboundQueue::~autodrainingInboundQueue() { flushInboundQueue(*pools, *this); }

PeerQueues::~PeerQueues() {
  while (auto c = staged.TryTake()) outbound.pools->ReleaseOutbound(*c);
}

}  // namespace tervane::device
