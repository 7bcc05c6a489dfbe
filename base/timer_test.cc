#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/sync.h"

namespace tervane {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, FiresOnceWhenDueAndNotBefore) {
  TimerScheduler s(TimerScheduler::ClockMode::kManual);
  std::atomic<int> fired{0};
  Timer t([&] { fired++; }, s);

  EXPECT_FALSE(t.Reset(10s));
  s.Advance(9s);
  EXPECT_EQ(s.Pending(), 1u);  // not due: still armed
  s.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return fired == 1; }));
  s.Advance(1h);
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(fired, 1);  // one-shot
}

TEST(TimerTest, ResetReplacesEarlierArmingAndStopCancels) {
  TimerScheduler s(TimerScheduler::ClockMode::kManual);
  std::atomic<int> fired{0};
  Timer t([&] { fired++; }, s);

  t.Reset(10s);
  s.Advance(5s);
  EXPECT_TRUE(t.Reset(10s));  // re-armed: due at 15 s now
  s.Advance(6s);
  EXPECT_EQ(s.Pending(), 1u);
  EXPECT_EQ(fired, 0);

  // Moving the deadline earlier works too.
  t.Reset(1s);
  s.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return fired == 1; }));

  t.Reset(1s);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  s.Advance(1h);
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(fired, 1);
}

// A random mix of arming, re-arming and stopping many timers; after every
// step exactly the timers whose deadline has passed have fired, with one
// shard and with the timers spread over several.
class ShardedTimerTest : public testing::TestWithParam<int> {};

TEST_P(ShardedTimerTest, ManyTimersFireExactlyWhenDue) {
  TimerScheduler s(TimerScheduler::ClockMode::kManual, 4, GetParam());
  ASSERT_EQ(s.Shards(), GetParam());
  constexpr int kTimers = 2000;
  std::vector<std::atomic<int>> fired(kTimers);
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<int64_t> deadline(kTimers, -1);  // in ms of manual time; -1 unarmed
  for (int i = 0; i < kTimers; i++) {
    timers.push_back(std::make_unique<Timer>([&fired, i] { fired[i]++; }, s));
  }
  std::mt19937 rng(42);
  int64_t now = 0;
  std::vector<int> expected(kTimers, 0);
  for (int step = 0; step < 50; step++) {
    for (int k = 0; k < 200; k++) {
      int i = rng() % kTimers;
      if (rng() % 4 == 0) {
        timers[i]->Stop();
        deadline[i] = -1;
      } else {
        int64_t d = 1 + rng() % 500;
        timers[i]->Reset(std::chrono::milliseconds(d));
        deadline[i] = now + d;
      }
    }
    int64_t step_ms = rng() % 100;
    now += step_ms;
    s.Advance(std::chrono::milliseconds(step_ms));
    size_t armed = 0;
    for (int i = 0; i < kTimers; i++) {
      if (deadline[i] >= 0 && deadline[i] <= now) {
        expected[i]++;
        deadline[i] = -1;
      } else if (deadline[i] > now) {
        armed++;
      }
    }
    ASSERT_TRUE(Eventually([&] { return s.Pending() == armed; })) << "step " << step;
  }
  for (int i = 0; i < kTimers; i++) {
    ASSERT_TRUE(Eventually([&] { return fired[i] == expected[i]; })) << "timer " << i;
  }
}

// Timers armed, re-armed and stopped from many threads at once (as the
// handshake workers do): each timer's last arming fires it exactly once,
// and no timer's callback runs twice at the same time.
TEST_P(ShardedTimerTest, ConcurrentArmingFromManyThreads) {
  TimerScheduler s(TimerScheduler::ClockMode::kReal, 4, GetParam());
  constexpr int kThreads = 8, kPerThread = 50;
  struct Slot {
    std::atomic<int> fired{0}, inside{0};
    std::unique_ptr<Timer> timer;
  };
  std::vector<Slot> slots(kThreads * kPerThread);
  std::atomic<int> overlap{0};
  for (Slot& slot : slots) {
    slot.timer = std::make_unique<Timer>(
        [&slot, &overlap] {
          if (++slot.inside > 1) overlap++;
          slot.fired++;
          --slot.inside;
        },
        s);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int round = 0; round < 200; round++) {
        Slot& slot = slots[t * kPerThread + rng() % kPerThread];
        if (rng() % 3 == 0) {
          slot.timer->Stop();
        } else {
          slot.timer->Reset(std::chrono::seconds(100));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Now every timer gets one short arming: each fires once.
  for (Slot& slot : slots) {
    slot.timer->Stop();
    slot.fired = 0;
  }
  for (Slot& slot : slots) slot.timer->Reset(1ms);
  for (Slot& slot : slots) ASSERT_TRUE(Eventually([&] { return slot.fired == 1; }));
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(overlap, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardedTimerTest, testing::Values(1, 4));

// A callback that blocks must not hold back other timers.
TEST(TimerTest, SlowCallbackDoesNotStallOthers) {
  TimerScheduler s;  // real clock
  Signal release;
  std::atomic<bool> slow_entered{false};
  std::atomic<int> fast_fired{0};
  Timer slow(
      [&] {
        slow_entered = true;
        release.Wait();
      },
      s);
  Timer fast([&] { fast_fired++; }, s);

  slow.Reset(1ms);
  ASSERT_TRUE(Eventually([&] { return slow_entered.load(); }));
  fast.Reset(1ms);
  EXPECT_TRUE(Eventually([&] { return fast_fired == 1; }));
  // Re-arming from inside another callback path also works while blocked.
  fast.Reset(1ms);
  EXPECT_TRUE(Eventually([&] { return fast_fired == 2; }));
  release.Notify();
}

// Many timers due at once share the fixed workers: no more callbacks run at
// the same time than there are workers, and all of them run.
TEST(TimerTest, CallbacksRunOnFixedWorkers) {
  TimerScheduler s(TimerScheduler::ClockMode::kReal, 3);
  ASSERT_EQ(s.Workers(), 3);
  std::atomic<int> running{0}, most{0}, fired{0};
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 40; i++) {
    timers.push_back(std::make_unique<Timer>(
        [&] {
          int now = ++running;
          for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(2ms);
          --running;
          ++fired;
        },
        s));
  }
  for (auto& t : timers) t->Reset(1ms);
  ASSERT_TRUE(Eventually([&] { return fired == 40; }));
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2);  // and they do run side by side
}

// A timer that comes due again while its callback runs is not run a second
// time at once: the second run starts after the first ended, and meanwhile
// the other workers serve other timers.
TEST(TimerTest, NoTimerRunsTwiceAtOnce) {
  TimerScheduler s(TimerScheduler::ClockMode::kReal, 4);
  Signal entered, release;
  std::atomic<int> runs{0}, inside{0}, overlap{0}, other{0};
  Timer t(
      [&] {
        if (++inside > 1) overlap++;
        if (++runs == 1) {
          entered.Notify();
          release.Wait();
        }
        --inside;
      },
      s);
  Timer o([&] { other++; }, s);
  t.Reset(1ms);
  ASSERT_TRUE(entered.WaitFor(10s));
  t.Reset(1ms);  // due again while the first run blocks
  o.Reset(2ms);
  ASSERT_TRUE(Eventually([&] { return other == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 1);
  release.Notify();
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  EXPECT_EQ(overlap, 0);
}

// A callback that throws (here as memory running out would) loses that run
// only: the process and the workers go on.
TEST(TimerTest, ThrowingCallbackLeavesSchedulerRunning) {
  TimerScheduler s(TimerScheduler::ClockMode::kReal, 1);
  std::atomic<int> fired{0};
  Timer bad([] { throw std::bad_alloc(); }, s);
  Timer good([&] { fired++; }, s);
  bad.Reset(1ms);
  good.Reset(5ms);
  EXPECT_TRUE(Eventually([&] { return fired == 1; }));
}

TEST(TimerTest, CallbackMayRearmItself) {
  TimerScheduler s;
  std::atomic<int> fired{0};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>(
      [&] {
        if (++fired < 3) t->Reset(1ms);
      },
      s);
  t->Reset(1ms);
  EXPECT_TRUE(Eventually([&] { return fired == 3; }));
}

TEST(TimerTest, DestructorWaitsForRunningCallback) {
  TimerScheduler s;
  Signal entered, release;
  std::atomic<bool> finished{false};
  auto* t = new Timer(
      [&] {
        entered.Notify();
        release.Wait();
        finished = true;
      },
      s);
  t->Reset(1ms);
  ASSERT_TRUE(entered.WaitFor(10s));
  std::atomic<bool> saw_finished{false};
  std::thread destroyer([&] {
    delete t;
    saw_finished = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // give a wrong destructor the chance to return early
  release.Notify();
  destroyer.join();
  EXPECT_TRUE(saw_finished);
}

}  // namespace
}  // namespace tervane
