#include "engine/ratelimiter/reply_limiter.h"

#include <algorithm>
#include <random>

namespace tervane::ratelimiter {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kSourceInterval = kSecond / cookieRepliesPerSource;
constexpr int64_t kSourceTolerance = kSourceInterval * (cookieRepliesPerSourceBurst - 1);
constexpr int64_t kTotalInterval = kSecond / cookieRepliesTotal;
constexpr int64_t kTotalTolerance = kTotalInterval * (cookieRepliesTotalBurst - 1);

}  // namespace

ReplyLimiter::ReplyLimiter() {
  // Not secret, only unknown in advance: an outsider cannot pick sources
  // that share a victim's slot.
  std::random_device rd;
  seed_ = uint64_t(rd()) << 32 | rd();
}

size_t ReplyLimiter::slot(std::span<const uint8_t> ip) const {
  // FNV-1a over the seed and the address bytes, then a final mix.
  uint64_t h = 0xcbf29ce484222325ull ^ seed_;
  for (uint8_t b : ip) h = (h ^ b) * 0x100000001b3ull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return size_t(h % kSlots);
}

bool ReplyLimiter::take(Bucket& b, int64_t nowNs, int64_t interval, int64_t tolerance) {
  // Relaxed: each bucket is a standalone value; nothing else is published
  // through it.
  int64_t tat = b.tat.load(std::memory_order_relaxed);
  for (;;) {
    if (nowNs < tat - tolerance) return false;
    const int64_t next = std::max(tat, nowNs) + interval;
    if (b.tat.compare_exchange_weak(tat, next, std::memory_order_relaxed)) return true;
  }
}

bool ReplyLimiter::Allow(std::span<const uint8_t> ip, int64_t nowNs) {
  // The source's bucket first: a flood from few sources is refused there
  // without touching the shared total.
  if (!take(perSource_[slot(ip)], nowNs, kSourceInterval, kSourceTolerance)) return false;
  return take(total_, nowNs, kTotalInterval, kTotalTolerance);
}

}  // namespace tervane::ratelimiter
