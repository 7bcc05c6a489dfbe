#include "engine/ratelimiter/reply_limiter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace tervane::ratelimiter {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 1'000'000 * kMs;  // any monotonic reading

std::array<uint8_t, 4> V4(uint32_t n) { return {198, 18, uint8_t(n >> 8), uint8_t(n)}; }

int Passed(ReplyLimiter& l, std::span<const uint8_t> ip, int64_t at, int tries) {
  int n = 0;
  for (int i = 0; i < tries; i++) n += l.Allow(ip, at);
  return n;
}

// One source: a burst, then one per 100 ms; other sources are not held up.
TEST(ReplyLimiterTest, PerSourceBurstThenSteadyRate) {
  ReplyLimiter l;
  auto a = V4(1), b = V4(2);
  EXPECT_EQ(Passed(l, a, kStart, 20), cookieRepliesPerSourceBurst);
  EXPECT_EQ(Passed(l, a, kStart + 99 * kMs, 5), 0);
  EXPECT_EQ(Passed(l, a, kStart + 100 * kMs, 5), 1);
  EXPECT_EQ(Passed(l, b, kStart + 100 * kMs, 20), cookieRepliesPerSourceBurst);
  // Over 10 s a standing flood from one source gets the rate and a burst.
  int n = 0;
  for (int64_t t = kStart + 101 * kMs; t < kStart + 10'101 * kMs; t += kMs) n += Passed(l, a, t, 3);
  EXPECT_GE(n, 10 * cookieRepliesPerSource - 1);
  EXPECT_LE(n, 10 * cookieRepliesPerSource + 1);
}

// Many sources together: the total burst, then the total rate.
TEST(ReplyLimiterTest, TotalBoundOverManySources) {
  ReplyLimiter l;
  int n = 0;
  for (uint32_t s = 0; s < 4000; s++) n += Passed(l, V4(s), kStart, 1);  // 4000 > the burst
  EXPECT_EQ(n, cookieRepliesTotalBurst);
  // A second of fresh sources at twice the total rate: the rate's worth.
  n = 0;
  uint32_t src = 4000;
  const int perMs = int(2 * cookieRepliesTotal / 1000);
  for (int64_t ms = 1; ms <= 1000; ms++) {
    for (int k = 0; k < perMs; k++) n += Passed(l, V4(src++), kStart + ms * kMs, 1);
  }
  EXPECT_GE(n, cookieRepliesTotal - 5);
  EXPECT_LE(n, cookieRepliesTotal + 1);
}

}  // namespace
}  // namespace tervane::ratelimiter
