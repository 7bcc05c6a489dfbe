#include "engine/device/handshake_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace tervane::device {
namespace {

QueueHandshakeElement Tagged(uint32_t tag) {
  QueueHandshakeElement e;
  e.msgType = tag;
  return e;
}

// The priority lane comes out first and has room of its own: a full normal
// lane refuses only its own puts. A worker takes at most kTakeMax at once.
TEST(HandshakeQueueTest, PriorityFirstWithItsOwnRoomInBatches) {
  HandshakeQueue q(16);
  for (uint32_t i = 0; i < 16; i++) {
    QueueHandshakeElement e = Tagged(100 + i);
    ASSERT_TRUE(q.TryPut(e, HandshakeLane::kNormal));
  }
  QueueHandshakeElement refused = Tagged(999);
  EXPECT_FALSE(q.TryPut(refused, HandshakeLane::kNormal));
  EXPECT_EQ(refused.msgType, 999u);  // stays with the caller
  for (uint32_t i = 0; i < 3; i++) {
    QueueHandshakeElement e = Tagged(i);
    ASSERT_TRUE(q.TryPut(e, HandshakeLane::kPriority));
  }
  EXPECT_EQ(q.Len(HandshakeLane::kNormal), 16u);
  EXPECT_EQ(q.Len(HandshakeLane::kPriority), 3u);

  std::vector<QueueHandshakeElement> batch;
  ASSERT_TRUE(q.TakeBatch(&batch));
  ASSERT_EQ(batch.size(), HandshakeQueue::kTakeMax);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(batch[i].msgType, i);
  for (uint32_t i = 3; i < HandshakeQueue::kTakeMax; i++) EXPECT_EQ(batch[i].msgType, 100 + i - 3);
}

// Closing by the last writer lets the workers drain what is queued, then
// end; puts after that are refused.
TEST(HandshakeQueueTest, LastWriterClosesAfterWhichWorkersDrainAndEnd) {
  HandshakeQueue q(8);
  q.AddWriters(1);
  QueueHandshakeElement e = Tagged(1);
  ASSERT_TRUE(q.TryPut(e, HandshakeLane::kNormal));
  q.RemoveWriter();
  EXPECT_FALSE(q.IsClosed());
  q.RemoveWriter();
  EXPECT_TRUE(q.IsClosed());
  QueueHandshakeElement late = Tagged(2);
  EXPECT_FALSE(q.TryPut(late, HandshakeLane::kPriority));
  std::vector<QueueHandshakeElement> batch;
  ASSERT_TRUE(q.TakeBatch(&batch));
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_FALSE(q.TakeBatch(&batch));
}

// Producers and sleeping workers in any interleaving: with wake-ups only
// for idle workers, every message is still taken exactly once (a lost
// wake-up would leave messages behind and the workers asleep).
TEST(HandshakeQueueTest, EveryMessageIsTakenOnceWhateverTheInterleaving) {
  constexpr int kProducers = 4, kWorkers = 4, kEach = 20000;
  HandshakeQueue q(64);
  q.AddWriters(kProducers);
  q.RemoveWriter();  // the creator's registration
  std::vector<std::vector<uint32_t>> taken(kWorkers);
  std::vector<std::thread> ts;
  for (int w = 0; w < kWorkers; w++) {
    ts.emplace_back([&, w] {
      std::vector<QueueHandshakeElement> batch;
      while (q.TakeBatch(&batch)) {
        for (auto& e : batch) taken[size_t(w)].push_back(e.msgType);
      }
    });
  }
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; p++) {
    ps.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) {
        QueueHandshakeElement e = Tagged(uint32_t(p * kEach + i));
        const HandshakeLane lane = i % 3 == 0 ? HandshakeLane::kPriority : HandshakeLane::kNormal;
        while (!q.TryPut(e, lane)) std::this_thread::yield();
        // Now and then the queue runs dry, so the workers go to sleep.
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      q.RemoveWriter();
    });
  }
  for (auto& t : ps) t.join();
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  size_t n = 0;
  for (auto& v : taken) {
    n += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(n, size_t(kProducers * kEach));
  EXPECT_EQ(all.size(), size_t(kProducers * kEach));
}

// A burst no larger than the idle workers is spread one message each, not
// batched onto the first worker woken while the others sleep on.
TEST(HandshakeQueueTest, BurstIsSpreadOverIdleWorkers) {
  constexpr int kWorkers = 4;
  HandshakeQueue q(64);
  std::vector<std::vector<size_t>> sizes(kWorkers);
  std::vector<std::thread> ts;
  for (int w = 0; w < kWorkers; w++) {
    ts.emplace_back([&, w] {
      std::vector<QueueHandshakeElement> batch;
      while (q.TakeBatch(&batch)) sizes[size_t(w)].push_back(batch.size());
    });
  }
  while (q.IdleWorkers() < kWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (uint32_t i = 0; i < kWorkers; i++) {
    QueueHandshakeElement e = Tagged(i);
    ASSERT_TRUE(q.TryPut(e, HandshakeLane::kNormal));
  }
  q.Close();
  for (auto& t : ts) t.join();
  size_t n = 0;
  for (const auto& v : sizes) {
    for (size_t s : v) {
      EXPECT_EQ(s, 1u);
      n += s;
    }
  }
  EXPECT_EQ(n, size_t(kWorkers));
}

// Background work goes to one sleeping worker as an empty batch, after any
// message and once per signal; a closed queue hands out none.
TEST(HandshakeQueueTest, BackgroundSignalWakesOneWorkerAfterTheMessages) {
  HandshakeQueue q(8);
  QueueHandshakeElement e = Tagged(7);
  ASSERT_TRUE(q.TryPut(e, HandshakeLane::kNormal));
  q.SignalBackground();
  q.SignalBackground();  // one signal until taken
  std::vector<QueueHandshakeElement> batch;
  ASSERT_TRUE(q.TakeBatch(&batch));
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_TRUE(q.TakeBatch(&batch));
  EXPECT_TRUE(batch.empty());
  // Signals while it runs go to the same worker, when it ends its share.
  q.SignalBackground();
  q.EndBackground(/*more=*/false);
  ASSERT_TRUE(q.TakeBatch(&batch));
  EXPECT_TRUE(batch.empty());
  q.EndBackground(/*more=*/false);

  // Signalled while the worker sleeps: it wakes for it.
  std::atomic<int> empties{0};
  std::thread worker([&] {
    std::vector<QueueHandshakeElement> b;
    while (q.TakeBatch(&b)) {
      if (b.empty()) {
        empties++;
        q.EndBackground(/*more=*/false);
      }
    }
  });
  while (q.IdleWorkers() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q.SignalBackground();
  while (empties.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q.Close();
  worker.join();
  EXPECT_EQ(empties.load(), 1);
  q.SignalBackground();
  EXPECT_FALSE(q.TakeBatch(&batch));
}

}  // namespace
}  // namespace tervane::device
