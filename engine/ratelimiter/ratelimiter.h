// Ratelimiter: a token bucket per source address for handshake messages that
// arrive while the device is under load.
//
// Each address may pass packetsPerSecond messages per second with bursts of
// packetsBurstable. Entries idle for more than garbageCollectTime are removed
// by a collector: a timer of the shared timer scheduler (no thread of its
// own), armed while the table holds entries.
//
// Thread-safety: Allow may be called from any number of threads at once, also
// after Close. Init and Close are called by the device's owner (not
// concurrently with each other). The table is split into shards by address,
// each with its own lock: a flood of new sources inserts into many shards at
// once instead of queueing every handshake worker behind one writer. Lock
// order: Shard::mu -> RatelimiterEntry::mu; no task holds two shard locks;
// the timer's scheduler lock is never taken while a shard lock is held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/sharded.h"
#include "base/thread_annotations.h"
#include "base/timer.h"

namespace tervane::ratelimiter {

inline constexpr int64_t packetsPerSecond = 20;
inline constexpr int64_t packetsBurstable = 5;
inline constexpr std::chrono::seconds garbageCollectTime{1};
inline constexpr int64_t packetCost = 1'000'000'000 / packetsPerSecond;
inline constexpr int64_t maxTokens = packetCost * packetsBurstable;

using Clock = std::chrono::steady_clock;

struct RatelimiterEntry {
  Mutex mu;
  Clock::time_point lastTime TV_GUARDED_BY(mu);
  int64_t tokens TV_GUARDED_BY(mu) = 0;  // credit in nanoseconds
};

class Ratelimiter {
 public:
  explicit Ratelimiter(TimerScheduler& scheduler = TimerScheduler::Default());
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Clock and collector period, replaceable by tests before Init. The period
  // defaults to garbageCollectTime.
  std::function<Clock::time_point()> timeNow = [] { return Clock::now(); };
  Clock::duration collectPeriod = garbageCollectTime;

  // Init starts (or restarts) the limiter with an empty table.
  void Init();
  // Close stops the collector. Allow keeps answering by the same rule.
  void Close();

  // Allow reports whether a handshake message from `ip` (4 or 16 address
  // bytes; `zone` for scoped IPv6) may be processed now. IPv4 and
  // IPv4-mapped IPv6 forms are different keys.
  bool Allow(std::span<const uint8_t> ip, std::string_view zone = {});

  // cleanup removes entries idle for more than garbageCollectTime and
  // reports whether the table is empty afterwards. Run by the collector.
  bool cleanup();

  // Size returns the number of tracked addresses (tests).
  size_t Size();

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Table = std::unordered_map<std::string, std::unique_ptr<RatelimiterEntry>, KeyHash,
                                   std::equal_to<>>;

  // The collector timer's callback: cleanup, and again a period later
  // while entries remain.
  void collect();
  Clock::time_point now() const { return timeNow(); }

  static constexpr size_t kShards = 64;
  using Shard = RWShard<Table>;
  std::array<Shard, kShards> shards_;
  // Entries over all shards; the insert that makes it 1 arms the collector.
  std::atomic<size_t> entries_{0};
  std::atomic<bool> closed_{true};

  // Armed by the first entry (the collector's wake-up), stopped by Close.
  Timer collector_;
};

}  // namespace tervane::ratelimiter
