#include "engine/device/turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tervane::device {
namespace {

using namespace std::chrono_literals;

// Readers that hold the turn for a while (some longer than the spin, so the
// others go to sleep) and then work without it: only one holds it at a
// time, every Take returns, and a sleeper is woken by the Pass that frees
// it.
TEST(TurnTest, OneHolderAtATimeAndSleepersAreWoken) {
  Turn turn;
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  int turns = 0;  // guarded by the turn itself
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        EXPECT_TRUE(turn.Take());
        if (holders.fetch_add(1) != 0) overlap = true;
        turns++;
        // Every seventh turn outlasts the spin of those waiting.
        if ((i + t) % 7 == 0) std::this_thread::sleep_for(Turn::kSpinFor * 3);
        holders.fetch_sub(1);
        turn.Pass();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(turns, kThreads * kRounds);
}

// A reader asleep for the turn gets it when the holder passes it, long
// after its spin ended.
TEST(TurnTest, PassWakesAReaderThatSleeps) {
  Turn turn;
  ASSERT_TRUE(turn.Take());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = turn.Take();
    turn.Pass();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  turn.Pass();
  waiter.join();
  EXPECT_TRUE(got.load());
}

// Close ends the turn for the readers waiting for it, asleep or spinning,
// and for every later Take.
TEST(TurnTest, CloseEndsEveryReader) {
  Turn turn;
  ASSERT_TRUE(turn.Take());
  std::atomic<int> refused{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      if (!turn.Take()) refused++;
    });
  }
  std::this_thread::sleep_for(20ms);
  turn.Close();
  for (auto& r : readers) r.join();
  EXPECT_EQ(refused.load(), 3);
  EXPECT_FALSE(turn.Take());
}

}  // namespace
}  // namespace tervane::device
