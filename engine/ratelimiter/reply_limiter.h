// ReplyLimiter bounds the cookie replies a device sends: per source address
// and in total, so a flood of initiations with spoofed source addresses
// cannot turn the device into a flood of its own towards those addresses.
//
// Each bound is a token bucket kept as a theoretical arrival time (one
// 64-bit atomic per bucket, compare-and-swap; a refusal only reads it).
// Source addresses share a fixed table of kSlots buckets by a keyed hash, so
// the limiter's memory is fixed whatever the number of sources; two sources
// in one slot share its rate, which only makes their bound stricter.
//
// Thread-safety: Allow may be called from any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace tervane::ratelimiter {

// Cookie replies per source address: 10 per second, in bursts of up to 5.
// A legitimate initiator needs one per handshake attempt (every 5 s).
inline constexpr int64_t cookieRepliesPerSource = 10;
inline constexpr int64_t cookieRepliesPerSourceBurst = 5;
// Cookie replies in total: 20,000 per second (64 bytes each: 10 Mbit/s), in
// bursts of up to 2,000: room for 10,000 initiators that all come back at
// once (bench/handshake_load.sh at 20,000/s needs about 12,000 in its first
// half second), while a flood from many spoofed sources gets back at most
// that, less than half of the bytes it sends.
inline constexpr int64_t cookieRepliesTotal = 20000;
inline constexpr int64_t cookieRepliesTotalBurst = 2000;

class ReplyLimiter {
 public:
  static constexpr size_t kSlots = 4096;

  ReplyLimiter();
  ReplyLimiter(const ReplyLimiter&) = delete;
  ReplyLimiter& operator=(const ReplyLimiter&) = delete;

  // Allow reports whether a reply to `ip` (address bytes, without the
  // port) may be sent at `nowNs` (a monotonic clock in nanoseconds) and,
  // if so, counts it.
  bool Allow(std::span<const uint8_t> ip, int64_t nowNs);

 private:
  // A token bucket as the time at which it would be full again minus its
  // burst allowance: a packet passes when now is at least tat - tolerance.
  struct Bucket {
    std::atomic<int64_t> tat{0};
  };
  static bool take(Bucket& b, int64_t nowNs, int64_t interval, int64_t tolerance);
  size_t slot(std::span<const uint8_t> ip) const;

  uint64_t seed_;  // keys the slot hash, drawn once per limiter
  std::array<Bucket, kSlots> perSource_;
  alignas(64) Bucket total_;
};

}  // namespace tervane::ratelimiter
