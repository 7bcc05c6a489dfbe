#include "engine/replay/replay.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tervane::replay {
namespace {

constexpr uint64_t kLimit = UINT64_MAX - (uint64_t{1} << 13);  // RejectAfterNonce

TEST(ReplayTest, FreshAndResetFilterAcceptZeroOnce) {
  Filter f;
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
  EXPECT_FALSE(f.ValidateCounter(0, kLimit));
  f.ValidateCounter(5000, kLimit);
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
  EXPECT_FALSE(f.ValidateCounter(0, kLimit));
  // After a reset, counters in other blocks are fresh once the window moves
  // over them, even though those blocks held bits before.
  EXPECT_TRUE(f.ValidateCounter(5000, kLimit));
}

TEST(ReplayTest, WindowEdges) {
  Filter f;
  ASSERT_TRUE(f.ValidateCounter(10000, kLimit));
  struct Step {
    uint64_t counter;
    bool want;
  } steps[] = {
      {1872, true},    // exactly windowSize below last
      {1872, false},   // ... once
      {1871, false},   // one further is outside
      {10000, false},  // last again
      {9999, true},
      {9999, false},
      {10001, true},   // forward by one
      {1872, false},   // now 8129 below
      {1873, true},    // exactly 8128 below the new last
  };
  for (const auto& s : steps) {
    EXPECT_EQ(f.ValidateCounter(s.counter, kLimit), s.want) << s.counter;
  }
}

TEST(ReplayTest, LimitRejectsEvenWhenEmpty) {
  Filter f;
  EXPECT_FALSE(f.ValidateCounter(kLimit, kLimit));
  EXPECT_FALSE(f.ValidateCounter(UINT64_MAX, kLimit));
  EXPECT_TRUE(f.ValidateCounter(kLimit - 1, kLimit));
  EXPECT_FALSE(f.ValidateCounter(100, 100));
}

TEST(ReplayTest, LongJumpClearsWholeRing) {
  Filter f;
  // Fill every block with accepted counters first, so stale bits would show.
  for (uint64_t c = 0; c < ringBlocks * blockBits; c += 7) f.ValidateCounter(c, kLimit);
  ASSERT_TRUE(f.ValidateCounter(1'000'000, kLimit));
  EXPECT_TRUE(f.ValidateCounter(999'999, kLimit));
  EXPECT_FALSE(f.ValidateCounter(0, kLimit));
  // Every counter of the window below the jump is fresh exactly once.
  int accepted = 0;
  for (uint64_t c = 1'000'000 - windowSize; c < 1'000'000; c++) {
    accepted += f.ValidateCounter(c, kLimit);
  }
  EXPECT_EQ(accepted, int(windowSize) - 1);  // 999,999 was taken above
}

TEST(ReplayTest, ReorderingWithinWindowAcceptsEachOnce) {
  Filter f;
  // Deliver 0..4095 in a shuffled but deterministic order, twice.
  for (int round = 0; round < 2; round++) {
    int accepted = 0;
    for (uint64_t i = 0; i < 4096; i++) {
      uint64_t c = (i * 2654435761u) % 4096;
      accepted += f.ValidateCounter(c, kLimit);
    }
    EXPECT_EQ(accepted, round == 0 ? 4096 : 0);
  }
}

}  // namespace
}  // namespace tervane::replay
