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

Ratelimiter::Ratelimiter(TimerScheduler& scheduler) : collector_([this] { collect(); }, scheduler) {}

Ratelimiter::~Ratelimiter() { Close(); }

void Ratelimiter::Init() {
  Close();
  WriterLock l(mu_);
  table_.clear();
  closed_ = false;
}

void Ratelimiter::Close() {
  {
    WriterLock l(mu_);
    closed_ = true;
  }
  // A collection in progress finds closed_ and does not come back.
  (void)collector_.Stop();  // whether it was armed does not matter
}

void Ratelimiter::collect() {
  bool empty = cleanup();
  bool closed;
  {
    ReaderLock l(mu_);
    closed = closed_;
  }
  // An Allow that filled the table after cleanup re-arms the timer itself.
  if (!empty && !closed) (void)collector_.Reset(collectPeriod);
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
  // The timer never runs twice at once, so a wake-up during a collection
  // waits for it and then counts a full period.
  if (wakeCollector) (void)collector_.Reset(collectPeriod);
  return true;
}

size_t Ratelimiter::Size() {
  ReaderLock l(mu_);
  return table_.size();
}

}  // namespace tervane::ratelimiter
