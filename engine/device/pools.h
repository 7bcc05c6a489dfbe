// Free-list pools for message buffers, queue elements and containers, so the
// packet path allocates nothing once it has warmed up.
//
// Thread-safety: WaitPool and DevicePools are safe for concurrent use. An
// object taken with Get has one holder until it is given back with Put.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/device/channels.h"

namespace tervane::device {

// WaitPool is a free list of T. With a maximum, Get waits while that many
// objects are handed out. The pool owns every object it ever made and frees
// them all when it is destroyed, so it must outlive every holder.
template <typename T>
class WaitPool {
 public:
  using Ctor = std::function<std::unique_ptr<T>()>;

  WaitPool(uint32_t max, Ctor ctor) : max_(max), ctor_(std::move(ctor)) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() {
    std::unique_lock<std::mutex> l(mu_);
    if (max_ != 0) {
      cond_.wait(l, [&] { return count_.load(std::memory_order_relaxed) < max_; });
    }
    // Relaxed: count_ is only changed under mu_; the atomic is for Count().
    count_.fetch_add(1, std::memory_order_relaxed);
    if (!free_.empty()) {
      T* obj = free_.back();
      free_.pop_back();
      return obj;
    }
    all_.push_back(ctor_());
    // Keep room for every object ever made so Put never allocates.
    free_.reserve(all_.size());
    return all_.back().get();
  }

  void Put(T* obj) {
    if (obj == nullptr) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      free_.push_back(obj);
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (max_ != 0) cond_.notify_one();
  }

  // Count is the number of objects handed out and not yet returned.
  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Made is the number of objects constructed so far.
  size_t Made() {
    std::lock_guard<std::mutex> l(mu_);
    return all_.size();
  }

 private:
  // Constant after construction.
  const uint32_t max_;
  const Ctor ctor_;

  std::mutex mu_;
  std::condition_variable cond_;
  std::atomic<uint32_t> count_{0};
  std::vector<std::unique_ptr<T>> all_;  // guarded by mu_
  std::vector<T*> free_;                 // guarded by mu_
};

template <typename T>
std::unique_ptr<WaitPool<T>> NewWaitPool(uint32_t max, typename WaitPool<T>::Ctor ctor) {
  return std::make_unique<WaitPool<T>>(max, std::move(ctor));
}

// DevicePools is the `pool` record of a Device. PopulatePools must run
// (once, before any Get) to fix the container capacity.
class DevicePools {
 public:
  DevicePools();
  DevicePools(const DevicePools&) = delete;
  DevicePools& operator=(const DevicePools&) = delete;

  // PopulatePools sets the batch size that containers are made for.
  void PopulatePools(size_t batchSize);
  size_t batchSize() const { return batchSize_; }

  // Containers come back unlocked and empty.
  QueueInboundElementsContainer* GetInboundElementsContainer();
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);

  MessageBuffer* GetMessageBuffer() { return messageBuffers.Get(); }
  void PutMessageBuffer(MessageBuffer* b) { messageBuffers.Put(b); }

  QueueInboundElement* GetInboundElement() { return inboundElements.Get(); }
  // Clears the element; its buffer must have been returned separately.
  void PutInboundElement(QueueInboundElement* e);
  QueueOutboundElement* GetOutboundElement() { return outboundElements.Get(); }
  void PutOutboundElement(QueueOutboundElement* e);

  // NewOutboundElement is a clear element with a fresh buffer and nonce 0.
  QueueOutboundElement* NewOutboundElement();

  // Return every element (with its buffer) of a container, then the
  // container itself.
  void ReleaseOutbound(QueueOutboundElementsContainer* c);
  void ReleaseInbound(QueueInboundElementsContainer* c);

 private:
  size_t batchSize_ = 1;  // set by PopulatePools before the pools are used

 public:
  WaitPool<QueueInboundElementsContainer> inboundElementsContainer;
  WaitPool<QueueOutboundElementsContainer> outboundElementsContainer;
  WaitPool<MessageBuffer> messageBuffers;
  WaitPool<QueueInboundElement> inboundElements;
  WaitPool<QueueOutboundElement> outboundElements;
};

}  // namespace tervane::device
