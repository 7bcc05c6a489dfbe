// Timestamp: a 12-byte TAI64N value, the anti-replay stamp carried (sealed)
// in every handshake initiation.
//
// Bytes 0-7 are the big-endian TAI64 label (2^62 + 10 + Unix seconds), bytes
// 8-11 the big-endian nanoseconds with the low 24 bits cleared, so stamps
// taken within one 2^24 ns step compare equal and leak no fine timing.
// Timestamp is a plain value; all functions are pure and thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tervane::tai64n {

inline constexpr size_t TimestampSize = 12;
inline constexpr uint64_t base = (uint64_t{1} << 62) + 10;
inline constexpr uint32_t whitenerMask = 0x1000000 - 1;

struct Timestamp {
  std::array<uint8_t, TimestampSize> b{};

  // After is true when this stamp compares strictly greater, bytewise.
  bool After(const Timestamp& other) const;
  // String renders the local date and time, e.g.
  // "2023-11-14 23:13:20.1234 +0100 CET" (trailing fraction zeros dropped).
  std::string String() const;

  bool operator==(const Timestamp&) const = default;
};

// Stamp encodes a wall-clock time.
Timestamp Stamp(std::chrono::system_clock::time_point t);
// Now stamps the current wall clock.
Timestamp Now();

}  // namespace tervane::tai64n
