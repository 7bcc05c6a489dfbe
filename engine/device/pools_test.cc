#include "engine/device/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tervane::device {
namespace {

TEST(WaitPoolTest, ReusesReturnedObjectsAndConstructsOnlyWhenEmpty) {
  WaitPool<int> pool(0, [] { return std::make_unique<int>(7); });
  int* a = pool.Get();
  int* b = pool.Get();
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.Count(), 2u);
  pool.Put(a);
  EXPECT_EQ(pool.Get(), a);
  EXPECT_EQ(pool.Made(), 2u);
  pool.Put(a);
  pool.Put(b);
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(WaitPoolTest, MaximumMakesGetWaitForPut) {
  WaitPool<int> pool(1, [] { return std::make_unique<int>(0); });
  int* first = pool.Get();
  std::atomic<bool> got{false};
  std::thread t([&] {
    int* second = pool.Get();
    got.store(true);
    pool.Put(second);
  });
  // The waiter must not get past the limit while `first` is out; we cannot
  // prove a negative without a sleep, so only check it completes after Put.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  pool.Put(first);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool.Made(), 1u);
}

TEST(DevicePoolsTest, ContainersComeBackEmptyUnlockedAndSizedForABatch) {
  DevicePools pools;
  pools.PopulatePools(64);
  QueueOutboundElementsContainer* c = pools.GetOutboundElementsContainer();
  EXPECT_GE(c->elems.capacity(), 64u);
  c->elems.push_back(pools.NewOutboundElement());
  c->mu.Lock();
  // Returned while locked, as a sequential task may do.
  pools.ReleaseOutbound(c);
  EXPECT_EQ(pools.messageBuffers.Count(), 0u);
  EXPECT_EQ(pools.outboundElements.Count(), 0u);
  QueueOutboundElementsContainer* again = pools.GetOutboundElementsContainer();
  ASSERT_EQ(again, c);
  EXPECT_TRUE(again->elems.empty());
  again->mu.Lock();  // would hang if the pool had not reset the gate
  again->mu.Unlock();
  pools.PutOutboundElementsContainer(again);
}

TEST(DevicePoolsTest, ReturnedElementsAreCleared) {
  DevicePools pools;
  pools.PopulatePools(1);
  QueueOutboundElement* e = pools.NewOutboundElement();
  e->nonce = 9;
  e->packet = std::span<uint8_t>(e->buffer->data).subspan(16, 10);
  e->peer = reinterpret_cast<Peer*>(e);  // any non-null marker
  pools.PutMessageBuffer(e->buffer);
  pools.PutOutboundElement(e);
  QueueOutboundElement* n = pools.NewOutboundElement();
  ASSERT_EQ(n, e);
  EXPECT_EQ(n->nonce, 0u);
  EXPECT_TRUE(n->packet.empty());
  EXPECT_EQ(n->peer, nullptr);
  EXPECT_NE(n->buffer, nullptr);
  pools.PutMessageBuffer(n->buffer);
  pools.PutOutboundElement(n);

  QueueInboundElement* in = pools.GetInboundElement();
  in->failed = true;
  in->counter = 5;
  pools.PutInboundElement(in);
  QueueInboundElement* in2 = pools.GetInboundElement();
  EXPECT_FALSE(in2->failed);
  EXPECT_EQ(in2->counter, 0u);
  pools.PutInboundElement(in2);
}

TEST(FlushTest, FlushWaitsForTheWorkerHoldingAContainer) {
  DevicePools pools;
  pools.PopulatePools(4);
  autodrainingOutboundQueue q(&pools);
  QueueOutboundElementsContainer* c = pools.GetOutboundElementsContainer();
  c->elems.push_back(pools.NewOutboundElement());
  c->mu.Lock();  // "in encryption"
  ASSERT_TRUE(q.c.Put(c));
  ASSERT_TRUE(q.c.Put(nullptr));  // a stop marker left behind is skipped

  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    flushOutboundQueue(pools, q);
    flushed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(flushed.load());
  c->mu.Unlock();  // the worker finishes
  flusher.join();
  EXPECT_EQ(q.c.Len(), 0u);
  EXPECT_EQ(pools.messageBuffers.Count(), 0u);
  EXPECT_EQ(pools.outboundElementsContainer.Count(), 0u);
}

TEST(FlushTest, DiscardedPeerQueuesReturnEverythingToThePools) {
  DevicePools pools;
  pools.PopulatePools(2);
  {
    PeerQueues queues(&pools);
    for (int i = 0; i < 3; i++) {
      QueueOutboundElementsContainer* o = pools.GetOutboundElementsContainer();
      o->elems.push_back(pools.NewOutboundElement());
      QueueOutboundElementsContainer* s = pools.GetOutboundElementsContainer();
      s->elems.push_back(pools.NewOutboundElement());
      QueueInboundElementsContainer* in = pools.GetInboundElementsContainer();
      QueueInboundElement* e = pools.GetInboundElement();
      e->buffer = pools.GetMessageBuffer();
      in->elems.push_back(e);
      ASSERT_TRUE(queues.outbound.c.Put(o));
      ASSERT_TRUE(queues.staged.TryPut(s));
      ASSERT_TRUE(queues.inbound.c.Put(in));
    }
    EXPECT_EQ(pools.messageBuffers.Count(), 9u);
  }
  EXPECT_EQ(pools.messageBuffers.Count(), 0u);
  EXPECT_EQ(pools.outboundElements.Count(), 0u);
  EXPECT_EQ(pools.inboundElements.Count(), 0u);
  EXPECT_EQ(pools.outboundElementsContainer.Count(), 0u);
  EXPECT_EQ(pools.inboundElementsContainer.Count(), 0u);
}

TEST(PaddingTest, PadsToSixteenWithinTheMtu) {
  struct Case {
    size_t size, mtu, want;
  };
  for (const Case& c : {Case{0, 1280, 0}, Case{1, 1280, 15}, Case{16, 1280, 0}, Case{17, 1280, 15},
                        Case{1279, 1280, 1}, Case{1280, 1280, 0}, Case{1281, 1280, 15},
                        Case{0, 0, 0}, Case{1, 0, 15}, Case{33, 0, 15}, Case{1420, 1420, 0},
                        Case{1419, 1420, 1}, Case{1410, 1420, 10}}) {
    EXPECT_EQ(calculatePaddingSize(c.size, c.mtu), c.want) << c.size << " mtu " << c.mtu;
  }
}

}  // namespace
}  // namespace tervane::device
