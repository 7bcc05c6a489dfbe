// Free-list pools for message buffers, queue elements and containers, so the
// packet path allocates nothing once it has warmed up, and the memory it can
// pin is bounded.
//
// Every pool has a maximum of objects out at once and keeps at most a few
// free ones: what a burst made beyond that is freed as it comes back, so
// memory returns once traffic stops. Message buffers come in two sizes: one
// for datagrams of a usual MTU and one for the largest datagram, used only
// while the interface's MTU needs it.
//
// Thread-safety: WaitPool and DevicePools are safe for concurrent use. An
// object taken with Get has one holder until it is given back with Put.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/device/channels.h"

namespace tervane::device {

// WaitPool is a free list of T with a maximum of `max` objects handed out
// (max must be at least 1). Get waits while that many are out; TryGet
// returns null instead. At most `keep` returned objects are kept for reuse;
// the others are freed.
template <typename T>
class WaitPool {
 public:
  using Ctor = std::function<std::unique_ptr<T>()>;

  WaitPool(uint32_t max, uint32_t keep, Ctor ctor)
      : max_(max == 0 ? 1 : max), keep_(keep), ctor_(std::move(ctor)) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;
  ~WaitPool() {
    for (T* obj : free_) delete obj;
  }

  T* Get() {
    std::unique_lock<std::mutex> l(mu_);
    cond_.wait(l, [&] { return count_.load(std::memory_order_relaxed) < max_; });
    return TakeLocked(l);
  }

  // TryGet is Get that gives null instead of waiting (or when the object
  // cannot be made: out of memory).
  T* TryGet() {
    std::unique_lock<std::mutex> l(mu_);
    if (count_.load(std::memory_order_relaxed) >= max_) return nullptr;
    return TakeLocked(l);
  }

  // TryGetMany is TryGet for up to out.size() objects under one taking of
  // the lock; it stores them at the front of `out` and returns how many
  // (fewer at the maximum, or out of memory).
  size_t TryGetMany(std::span<T*> out) {
    size_t reused = 0, fresh = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      const uint32_t now = count_.load(std::memory_order_relaxed);
      const size_t room = now >= max_ ? 0 : std::min<size_t>(out.size(), max_ - now);
      count_.fetch_add(static_cast<uint32_t>(room), std::memory_order_relaxed);
      for (; reused < room && !free_.empty(); reused++) {
        out[reused] = free_.back();
        free_.pop_back();
      }
      fresh = room - reused;
      made_ += fresh;
    }
    // Construction (a zeroed allocation) runs outside the lock.
    size_t got = reused;
    for (; got < reused + fresh; got++) {
      if ((out[got] = Make()) == nullptr) break;
    }
    Unmade(reused + fresh - got);
    return got;
  }

  void Put(T* obj) {
    if (obj == nullptr) return;
    T* drop = nullptr;
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (free_.size() < keep_) {
        free_.push_back(obj);
      } else {
        drop = obj;
        made_--;
      }
      // Relaxed: count_ is only changed under mu_; the atomic is for Count().
      wake = count_.fetch_sub(1, std::memory_order_relaxed) == max_;
    }
    delete drop;
    // Only a Get that waits at the maximum is woken, after the unlock.
    if (wake) cond_.notify_one();
  }

  // PutMany is Put for several objects under one taking of the lock, as a
  // whole batch comes back at once.
  void PutMany(std::span<T* const> objs) {
    std::array<T*, 64> drop;
    while (!objs.empty()) {
      const std::span<T* const> part = objs.first(std::min(objs.size(), drop.size()));
      objs = objs.subspan(part.size());
      size_t dropped = 0;
      bool wake;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (T* obj : part) {
          if (free_.size() < keep_) {
            free_.push_back(obj);
          } else {
            drop[dropped++] = obj;
            made_--;
          }
        }
        const uint32_t before = count_.fetch_sub(static_cast<uint32_t>(part.size()), std::memory_order_relaxed);
        wake = before >= max_;
      }
      for (size_t i = 0; i < dropped; i++) delete drop[i];
      if (wake) cond_.notify_all();
    }
  }

  // Count is the number of objects handed out and not yet returned.
  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Made is the number of objects alive (handed out or kept free).
  size_t Made() {
    std::lock_guard<std::mutex> l(mu_);
    return made_;
  }
  uint32_t Max() const { return max_; }

 private:
  T* TakeLocked(std::unique_lock<std::mutex>& l) {
    count_.fetch_add(1, std::memory_order_relaxed);
    if (!free_.empty()) {
      T* obj = free_.back();
      free_.pop_back();
      return obj;
    }
    made_++;
    l.unlock();  // construction (a zeroed allocation) runs outside the lock
    T* obj = Make();
    if (obj == nullptr) Unmade(1);
    return obj;
  }

  // Make: a new object, or null out of memory. Called without mu_.
  T* Make() {
    try {
      return ctor_().release();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Unmade takes back n objects counted as made and handed out that could
  // not be made, waking the Gets waiting at the maximum. Called without mu_.
  void Unmade(size_t n) {
    if (n == 0) return;
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      made_ -= n;
      wake = count_.fetch_sub(static_cast<uint32_t>(n), std::memory_order_relaxed) >= max_;
    }
    if (wake) cond_.notify_all();
  }

  // Constant after construction.
  const uint32_t max_;
  const uint32_t keep_;
  const Ctor ctor_;

  std::mutex mu_;
  std::condition_variable cond_;
  std::atomic<uint32_t> count_{0};
  size_t made_ = 0;         // guarded by mu_
  std::vector<T*> free_;    // guarded by mu_; owned
};

// Stock holds what a task took from a pool in one go for the batch in
// hand, so that a batch of n packets takes the pool's lock once instead of
// n times; the caller gives back what the batch did not use (Rest). Owned
// by one task; not thread-safe.
template <typename T>
class Stock {
 public:
  explicit Stock(size_t capacity) : items_(capacity) {}
  // Fill replaces the stock with what get(span) stores at the span's front
  // (its result: how many), for up to `want` objects. The stock must be
  // empty (Rest given back).
  template <typename Get>
  void Fill(size_t want, Get&& get) {
    pos_ = 0;
    n_ = get(std::span<T*>(items_).first(std::min(want, items_.size())));
  }
  // Take: the next object, or null when the stock is used up.
  T* Take() { return pos_ < n_ ? items_[pos_++] : nullptr; }
  // Rest: the objects not taken; the stock is empty afterwards.
  std::span<T* const> Rest() {
    std::span<T* const> rest(items_.data() + pos_, n_ - pos_);
    pos_ = n_ = 0;
    return rest;
  }

 private:
  std::vector<T*> items_;
  size_t pos_ = 0, n_ = 0;
};

// Buffer size classes. The small class holds a transport message for an MTU
// up to kSmallBufferMTU (header, plaintext, padding and tag); the large one
// any datagram.
inline constexpr size_t kSmallMessageBufferSize = 2048;
inline constexpr int32_t kSmallBufferMTU =
    int32_t(kSmallMessageBufferSize - MessageTransportHeaderSize - 16 - PaddingMultiple);
inline constexpr size_t kLargeMessageBufferSize = MaxMessageSize;

// Pool maxima: together they bound what the data path can pin (about 16 MiB
// of small buffers or 16 MiB of large ones, plus small bookkeeping), and the
// free lists keep only what a steady flow reuses.
inline constexpr uint32_t kMaxSmallBuffers = 8192;
inline constexpr uint32_t kMaxLargeBuffers = 256;
inline constexpr uint32_t kMaxElements = kMaxSmallBuffers + kMaxLargeBuffers;
inline constexpr uint32_t kMaxContainers = 4096;
inline constexpr uint32_t kKeepFreeBuffers = 4096;
inline constexpr uint32_t kKeepFreeContainers = 256;

// DevicePools is the `pool` record of a Device. PopulatePools must run
// (once, before any Get) to fix the container capacity.
class DevicePools {
 public:
  DevicePools();
  DevicePools(const DevicePools&) = delete;
  DevicePools& operator=(const DevicePools&) = delete;

  // PopulatePools sets the batch size that containers are made for.
  void PopulatePools(size_t batch_size);
  size_t batch_size() const { return batch_size_; }
  // SetMTU picks the buffer class new buffers come from.
  void SetMTU(int32_t mtu) { large_.store(mtu > kSmallBufferMTU, std::memory_order_relaxed); }

  // Containers come back not ready, empty and unlinked. Get waits at the
  // maximum; TryGet gives null.
  QueueInboundElementsContainer* GetInboundElementsContainer();
  QueueInboundElementsContainer* TryGetInboundElementsContainer();
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  QueueOutboundElementsContainer* TryGetOutboundElementsContainer();
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);

  // A buffer of the class the MTU asks for. Get waits at the maximum;
  // TryGet gives null.
  MessageBuffer* GetMessageBuffer();
  MessageBuffer* TryGetMessageBuffer();
  void PutMessageBuffer(MessageBuffer* b);
  // TryGetMessageBuffers / PutMessageBuffers: the same for a batch's worth
  // under one taking of each lock (WaitPool::TryGetMany).
  size_t TryGetMessageBuffers(std::span<MessageBuffer*> out);
  void PutMessageBuffers(std::span<MessageBuffer* const> bufs);

  QueueInboundElement* GetInboundElement() { return inboundElements.Get(); }
  QueueInboundElement* TryGetInboundElement() { return inboundElements.TryGet(); }
  // Clears the element; its buffer must have been returned separately.
  void PutInboundElement(QueueInboundElement* e);
  QueueOutboundElement* GetOutboundElement() { return outboundElements.Get(); }
  void PutOutboundElement(QueueOutboundElement* e);

  // NewOutboundElement is a clear element with a fresh buffer and nonce 0
  // (waits at the maximum).
  QueueOutboundElement* NewOutboundElement();

  // Return every element (with its buffer) of a container, then the
  // container itself.
  void ReleaseOutbound(QueueOutboundElementsContainer* c);
  void ReleaseInbound(QueueInboundElementsContainer* c);

 private:
  size_t batch_size_ = 1;  // set by PopulatePools before the pools are used
  // Relaxed: a standalone choice; a buffer of the other class is still valid.
  std::atomic<bool> large_{false};

 public:
  WaitPool<QueueInboundElementsContainer> inboundElementsContainer;
  WaitPool<QueueOutboundElementsContainer> outboundElementsContainer;
  WaitPool<MessageBuffer> messageBuffers;       // the small class
  WaitPool<MessageBuffer> large_message_buffers;  // the large class
  WaitPool<QueueInboundElement> inboundElements;
  WaitPool<QueueOutboundElement> outboundElements;
};

}  // namespace tervane::device
