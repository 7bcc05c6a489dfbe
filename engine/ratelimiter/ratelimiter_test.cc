#include "engine/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tervane::ratelimiter {
namespace {

using namespace std::chrono_literals;

// A limiter on a hand-moved clock.
class RatelimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rl.timeNow = [this] { return Clock::time_point(Clock::duration(now.load())); };
    rl.Init();
  }
  void TearDown() override { rl.Close(); }
  void advance(Clock::duration d) { now += d.count(); }

  std::atomic<int64_t> now{int64_t{1} << 40};
  Ratelimiter rl;
  const std::vector<uint8_t> v4{192, 0, 2, 1};
  const std::vector<uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
};

TEST_F(RatelimiterTest, StandingClockPassesFourThenRefillsAfterOneNanosecond) {
  for (int i = 1; i <= 4; i++) EXPECT_TRUE(rl.Allow(v4)) << "message " << i;
  // 50,000,000 of credit left: not strictly more than one packet's cost.
  EXPECT_FALSE(rl.Allow(v4));
  EXPECT_FALSE(rl.Allow(v4));
  advance(1ns);
  EXPECT_TRUE(rl.Allow(v4));
  EXPECT_FALSE(rl.Allow(v4));
  // Steady state: one message per 50 ms.
  advance(50ms);
  EXPECT_TRUE(rl.Allow(v4));
  EXPECT_FALSE(rl.Allow(v4));
}

TEST_F(RatelimiterTest, CreditIsCappedAfterLongPause) {
  ASSERT_TRUE(rl.Allow(v4));
  advance(1h);
  // A second later the entry would be collected; call no cleanup here, the
  // entry itself must cap its credit at maxTokens.
  int passed = 0;
  for (int i = 0; i < 10; i++) passed += rl.Allow(v4);
  EXPECT_EQ(passed, 4);
}

TEST_F(RatelimiterTest, AddressFormsHaveSeparateBuckets) {
  for (int i = 0; i < 4; i++) ASSERT_TRUE(rl.Allow(v4));
  EXPECT_FALSE(rl.Allow(v4));
  EXPECT_TRUE(rl.Allow(mapped));
  EXPECT_TRUE(rl.Allow(mapped, "eth0"));  // a zone makes another key
  EXPECT_EQ(rl.Size(), 3u);
}

TEST_F(RatelimiterTest, CleanupForgetsIdleEntries) {
  ASSERT_TRUE(rl.Allow(v4));
  advance(500ms);
  ASSERT_TRUE(rl.Allow(mapped));
  advance(600ms);  // v4 idle 1.1 s, mapped 0.6 s
  EXPECT_FALSE(rl.cleanup());
  EXPECT_EQ(rl.Size(), 1u);
  advance(1s);  // mapped idle exactly 1.6 s
  EXPECT_TRUE(rl.cleanup());
  // Forgotten: the address starts again with a full fresh entry.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(rl.Allow(v4));
  EXPECT_FALSE(rl.Allow(v4));
}

TEST_F(RatelimiterTest, IdleForExactlyOneSecondIsKept) {
  ASSERT_TRUE(rl.Allow(v4));
  advance(1s);
  EXPECT_FALSE(rl.cleanup());
  advance(1ns);
  EXPECT_TRUE(rl.cleanup());
}

TEST(RatelimiterCollectorTest, CollectorRemovesIdleEntriesAndAllowWorksAfterClose) {
  std::atomic<int64_t> now{int64_t{1} << 40};
  Ratelimiter rl;
  rl.timeNow = [&] { return Clock::time_point(Clock::duration(now.load())); };
  rl.collectPeriod = 5ms;
  rl.Init();
  const uint8_t ip[4] = {10, 1, 2, 3};
  ASSERT_TRUE(rl.Allow(ip));
  // Addresses spread over the whole table: the collector must empty all of
  // it, not stop at the first empty part.
  for (int i = 0; i < 300; i++) {
    const uint8_t other[4] = {10, 2, uint8_t(i >> 8), uint8_t(i)};
    ASSERT_TRUE(rl.Allow(other));
  }
  EXPECT_EQ(rl.Size(), 301u);
  now += std::chrono::nanoseconds(2s).count();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rl.Size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rl.Size(), 0u);
  // The collector went back to sleep on the empty table; a new address
  // wakes it again.
  ASSERT_TRUE(rl.Allow(ip));
  now += std::chrono::nanoseconds(2s).count();
  deadline = std::chrono::steady_clock::now() + 10s;
  while (rl.Size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rl.Size(), 0u);

  rl.Close();
  // Workers still draining may call Allow: same rule, no collector.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(rl.Allow(ip));
  EXPECT_FALSE(rl.Allow(ip));
  // Init restarts with an empty table.
  rl.Init();
  EXPECT_EQ(rl.Size(), 0u);
  EXPECT_TRUE(rl.Allow(ip));
}

TEST(RatelimiterConcurrencyTest, ManyWorkersManyAddresses) {
  Ratelimiter rl;
  rl.collectPeriod = 1ms;
  rl.Init();
  std::vector<std::thread> workers;
  std::atomic<int> passed{0};
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) {
        uint8_t ip[4] = {10, 0, uint8_t(w), uint8_t(i % 50)};
        passed += rl.Allow(ip);
      }
    });
  }
  for (auto& t : workers) t.join();
  rl.Close();
  // Every address passes at least its first message.
  EXPECT_GE(passed.load(), 4 * 50);
}

}  // namespace
}  // namespace tervane::ratelimiter
