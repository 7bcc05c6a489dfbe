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
  for (Shard& sh : shards_) {
    WriterLock l(sh.mu);
    sh.table.clear();
  }
  entries_.store(0, std::memory_order_relaxed);
  closed_.store(false, std::memory_order_release);
}

void Ratelimiter::Close() {
  closed_.store(true, std::memory_order_release);
  // A collection in progress finds closed_ and does not come back.
  (void)collector_.Stop();  // whether it was armed does not matter
}

void Ratelimiter::collect() {
  bool empty = cleanup();
  const bool closed = closed_.load(std::memory_order_acquire);
  // An Allow that filled the table after cleanup re-arms the timer itself.
  if (!empty && !closed) (void)collector_.Reset(collectPeriod);
}

bool Ratelimiter::cleanup() {
  Clock::time_point t = now();
  for (Shard& sh : shards_) {
    WriterLock l(sh.mu);
    size_t removed = 0;
    for (auto it = sh.table.begin(); it != sh.table.end();) {
      RatelimiterEntry& e = *it->second;
      bool stale;
      {
        MutexLock el(e.mu);
        stale = t - e.lastTime > garbageCollectTime;
      }
      if (stale) {
        it = sh.table.erase(it);
        removed++;
      } else {
        ++it;
      }
    }
    entries_.fetch_sub(removed, std::memory_order_relaxed);
  }
  return entries_.load(std::memory_order_relaxed) == 0;
}

bool Ratelimiter::Allow(std::span<const uint8_t> ip, std::string_view zone) {
  char buf[kMaxKey];
  std::string_view key = makeKey(buf, ip, zone);
  Shard& sh = shards_[KeyHash()(key) % kShards];
  RatelimiterEntry* entry = nullptr;
  Clock::time_point t;
  {
    ReaderLock l(sh.mu);
    t = now();
    auto it = sh.table.find(key);
    if (it != sh.table.end()) {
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
    WriterLock l(sh.mu);
    // Two first messages from one address may race here; the second
    // replaces the first's fresh entry and is not counted again.
    auto [it, inserted] = sh.table.insert_or_assign(std::string(key), std::move(fresh));
    (void)it;
    wakeCollector = inserted && entries_.fetch_add(1, std::memory_order_relaxed) == 0 &&
                    !closed_.load(std::memory_order_acquire);
  }
  // The timer never runs twice at once, so a wake-up during a collection
  // waits for it and then counts a full period.
  if (wakeCollector) (void)collector_.Reset(collectPeriod);
  return true;
}

size_t Ratelimiter::Size() { return ShardedSize(shards_); }

}  // namespace tervane::ratelimiter
