#include "engine/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace tervane::ratelimiter {

namespace {

// The table key: address bytes, then the zone. 4-byte and 16-byte forms never
// collide because their lengths differ. The key is built in a stack buffer
// so that a lookup does not allocate.
constexpr size_t kMaxKey = 16 + 1 + 64;

std::string_view makeKey(char (&buf)[kMaxKey], std::span<const uint8_t> ip, std::string_view zone) {
  size_t n = std::min(ip.size(), size_t{16});
  std::memcpy(buf, ip.data(), n);
  if (!zone.empty()) {
    buf[n++] = '%';
    size_t z = std::min(zone.size(), kMaxKey - n);
    std::memcpy(buf + n, zone.data(), z);
    n += z;
  }
  return {buf, n};
}

}  // namespace

Ratelimiter::~Ratelimiter() { Close(); }

void Ratelimiter::Init() {
  // Stop a previous collector first; it takes mu_ in cleanup, so it must be
  // joined without holding mu_.
  Close();
  {
    WriterLock l(mu_);
    table_.clear();
    closed_ = false;
  }
  {
    std::lock_guard<std::mutex> l(wakeMu_);
    wakeRequested_ = false;
    stopRequested_ = false;
  }
  collector_ = std::thread([this] { collector(); });
}

void Ratelimiter::Close() {
  {
    WriterLock l(mu_);
    closed_ = true;
  }
  {
    std::lock_guard<std::mutex> l(wakeMu_);
    stopRequested_ = true;
  }
  wakeCv_.notify_all();
  if (collector_.joinable()) collector_.join();
}

void Ratelimiter::wake() {
  // Never blocks for long: wakeMu_ is held by the collector only around its
  // flag checks, never while it takes mu_.
  {
    std::lock_guard<std::mutex> l(wakeMu_);
    wakeRequested_ = true;
  }
  wakeCv_.notify_one();
}

void Ratelimiter::collector() {
  bool ticking = false;
  auto deadline = Clock::now();
  std::unique_lock<std::mutex> l(wakeMu_);
  for (;;) {
    if (stopRequested_) return;
    if (wakeRequested_) {
      wakeRequested_ = false;
      ticking = true;
      deadline = Clock::now() + collectPeriod;
      continue;
    }
    if (!ticking) {
      wakeCv_.wait(l, [&] { return stopRequested_ || wakeRequested_; });
      continue;
    }
    if (wakeCv_.wait_until(l, deadline, [&] { return stopRequested_ || wakeRequested_; })) {
      continue;
    }
    // Tick: run cleanup without wakeMu_, so Allow can wake us meanwhile.
    l.unlock();
    bool empty = cleanup();
    l.lock();
    if (empty) {
      ticking = false;
    } else {
      deadline += collectPeriod;
    }
  }
}

bool Ratelimiter::cleanup() {
  WriterLock l(mu_);
  Clock::time_point t = now();
  for (auto it = table_.begin(); it != table_.end();) {
    RatelimiterEntry& e = *it->second;
    bool stale;
    {
      MutexLock el(e.mu);
      stale = t - e.lastTime > garbageCollectTime;
    }
    it = stale ? table_.erase(it) : std::next(it);
  }
  return table_.empty();
}

bool Ratelimiter::Allow(std::span<const uint8_t> ip, std::string_view zone) {
  char buf[kMaxKey];
  std::string_view key = makeKey(buf, ip, zone);
  RatelimiterEntry* entry = nullptr;
  Clock::time_point t;
  {
    ReaderLock l(mu_);
    t = now();
    auto it = table_.find(key);
    if (it != table_.end()) {
      entry = it->second.get();
      // The entry stays valid while we hold the read lock: only writers
      // remove entries. Update it here rather than after releasing.
      MutexLock el(entry->mu);
      entry->tokens += std::chrono::duration_cast<std::chrono::nanoseconds>(t - entry->lastTime).count();
      entry->lastTime = t;
      entry->tokens = std::min(entry->tokens, maxTokens);
      if (entry->tokens > packetCost) {
        entry->tokens -= packetCost;
        return true;
      }
      return false;
    }
  }
  auto fresh = std::make_unique<RatelimiterEntry>();
  {
    MutexLock el(fresh->mu);
    fresh->tokens = maxTokens - packetCost;
    fresh->lastTime = t;
  }
  bool wakeCollector;
  {
    WriterLock l(mu_);
    table_[std::string(key)] = std::move(fresh);
    wakeCollector = table_.size() == 1 && !closed_;
  }
  if (wakeCollector) wake();
  return true;
}

size_t Ratelimiter::Size() {
  ReaderLock l(mu_);
  return table_.size();
}

}  // namespace tervane::ratelimiter
