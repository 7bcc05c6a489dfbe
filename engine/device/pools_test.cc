#include "engine/device/pools.h"

#include <gtest/gtest.h>

#include "base/eventually_testing.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tervane::device {
namespace {

TEST(WaitPoolTest, ReusesReturnedObjectsAndConstructsOnlyWhenEmpty) {
  WaitPool<int> pool(4, 4, [] { return std::make_unique<int>(7); });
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

TEST(WaitPoolTest, MaximumMakesGetWaitAndTryGetFail) {
  WaitPool<int> pool(1, 1, [] { return std::make_unique<int>(0); });
  int* first = pool.Get();
  EXPECT_EQ(pool.TryGet(), nullptr);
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

TEST(WaitPoolTest, FreesWhatABurstMadeBeyondTheKeptFew) {
  WaitPool<int> pool(100, 2, [] { return std::make_unique<int>(0); });
  std::vector<int*> out;
  for (int i = 0; i < 100; i++) out.push_back(pool.TryGet());
  EXPECT_EQ(pool.TryGet(), nullptr);
  EXPECT_EQ(pool.Made(), 100u);
  for (int* p : out) pool.Put(p);
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_EQ(pool.Made(), 2u);
}

// A batch taken at once reuses the free ones first, makes the rest and stops
// at the maximum; a Stock hands them out one by one and gives back the
// rest.
TEST(WaitPoolTest, TryGetManyStopsAtTheMaximumAndStockGivesBackTheRest) {
  WaitPool<int> pool(10, 10, [] { return std::make_unique<int>(0); });
  int* kept = pool.Get();
  pool.Put(kept);
  int* held = pool.Get();  // the free one, taken again
  EXPECT_EQ(held, kept);
  pool.Put(held);

  std::vector<int*> out(16, nullptr);
  EXPECT_EQ(pool.TryGetMany(out), 10u);  // 1 reused, 9 made
  EXPECT_EQ(out[0], kept);
  EXPECT_EQ(pool.Made(), 10u);
  EXPECT_EQ(pool.TryGetMany(out), 0u);
  pool.PutMany(std::span<int* const>(out.data(), 10));
  EXPECT_EQ(pool.Count(), 0u);

  Stock<int> stock(4);
  stock.Fill(3, [&](std::span<int*> s) { return pool.TryGetMany(s); });
  EXPECT_EQ(pool.Count(), 3u);
  int* taken = stock.Take();
  EXPECT_NE(taken, nullptr);
  pool.PutMany(stock.Rest());
  EXPECT_EQ(stock.Take(), nullptr);
  EXPECT_EQ(pool.Count(), 1u);  // the one taken from the stock
  pool.Put(taken);
  EXPECT_EQ(pool.Count(), 0u);
}

// A batch returned at once (more than one internal chunk) wakes every Get
// waiting at the maximum and still keeps only the kept few.
TEST(WaitPoolTest, PutManyWakesEveryWaiterAndKeepsOnlyTheKeptFew) {
  WaitPool<int> pool(100, 2, [] { return std::make_unique<int>(0); });
  std::vector<int*> out;
  for (int i = 0; i < 100; i++) out.push_back(pool.TryGet());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; i++) {
    waiters.emplace_back([&] { pool.Put(pool.Get()); });
  }
  pool.PutMany(out);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_EQ(pool.Made(), 2u);
}

TEST(DevicePoolsTest, ContainersComeBackEmptyNotReadyAndSizedForABatch) {
  DevicePools pools;
  pools.PopulatePools(64);
  QueueOutboundElementsContainer* c = pools.GetOutboundElementsContainer();
  EXPECT_GE(c->elems.capacity(), 64u);
  c->elems.push_back(pools.NewOutboundElement());
  c->ready.store(true);
  c->peer = reinterpret_cast<Peer*>(c);  // any non-null marker
  c->bytes = 5;
  pools.ReleaseOutbound(c);
  EXPECT_EQ(pools.messageBuffers.Count(), 0u);
  EXPECT_EQ(pools.outboundElements.Count(), 0u);
  QueueOutboundElementsContainer* again = pools.GetOutboundElementsContainer();
  ASSERT_EQ(again, c);
  EXPECT_TRUE(again->elems.empty());
  EXPECT_FALSE(again->ready.load());
  EXPECT_EQ(again->peer, nullptr);
  EXPECT_EQ(again->bytes, 0u);
  pools.PutOutboundElementsContainer(again);
}

TEST(DevicePoolsTest, BufferClassFollowsTheMtu) {
  DevicePools pools;
  struct Case {
    int32_t mtu;
    size_t size;
  };
  for (const Case& c : {Case{1420, kSmallMessageBufferSize}, Case{kSmallBufferMTU, kSmallMessageBufferSize},
                        Case{kSmallBufferMTU + 1, kLargeMessageBufferSize}, Case{9000, kLargeMessageBufferSize},
                        Case{1280, kSmallMessageBufferSize}}) {
    pools.SetMTU(c.mtu);
    MessageBuffer* b = pools.GetMessageBuffer();
    EXPECT_EQ(b->data.size(), c.size) << c.mtu;
    // A full-sized transport message for the MTU fits: header, plaintext
    // padded to 16, tag.
    EXPECT_GE(b->data.size(), MessageTransportHeaderSize + ((size_t(c.mtu) + 15) & ~size_t(15)) + 16) << c.mtu;
    pools.PutMessageBuffer(b);
  }
  EXPECT_EQ(pools.messageBuffers.Count(), 0u);
  EXPECT_EQ(pools.large_message_buffers.Count(), 0u);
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

// A container with n elements (no buffers: the lane never looks at them).
QueueOutboundElementsContainer* Batch(DevicePools& pools, int n) {
  QueueOutboundElementsContainer* c = pools.GetOutboundElementsContainer();
  for (int i = 0; i < n; i++) c->elems.push_back(pools.GetOutboundElement());
  return c;
}

void Release(DevicePools& pools, QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* e : c->elems) pools.PutOutboundElement(e);
  pools.PutOutboundElementsContainer(c);
}

TEST(LaneTest, DrainsReadyContainersFromTheHeadInOrder) {
  DevicePools pools;
  pools.PopulatePools(4);
  Lane<QueueOutboundElementsContainer> lane(100, 1 << 20);
  std::vector<QueueOutboundElementsContainer*> in, out;
  for (int i = 0; i < 3; i++) {
    in.push_back(Batch(pools, 1));
    ASSERT_TRUE(lane.Push(in.back(), 10));
  }
  auto record = [&](QueueOutboundElementsContainer* c) { out.push_back(c); };
  // Later containers ready first: nothing may leave before the head.
  in[1]->ready.store(true);
  in[2]->ready.store(true);
  lane.Run(record);
  EXPECT_TRUE(out.empty());
  in[0]->ready.store(true);
  lane.Run(record);
  EXPECT_EQ(out, in);
  EXPECT_EQ(lane.Packets(), 0u);
  for (auto* c : out) Release(pools, c);
}

TEST(LaneTest, BoundsInPacketsAndBytesButAlwaysTakesOneContainer) {
  DevicePools pools;
  pools.PopulatePools(8);
  struct Case {
    const char* name;
    int first_packets;
    size_t first_bytes;
    int second_packets;
    size_t second_bytes;
    bool second_taken;
  };
  for (const Case& c : {Case{"fits", 4, 100, 4, 100, true}, Case{"too many packets", 6, 100, 5, 100, false},
                        Case{"too many bytes", 1, 900, 1, 200, false},
                        Case{"oversized first", 20, 5000, 1, 1, false}}) {
    Lane<QueueOutboundElementsContainer> lane(10, 1000);
    QueueOutboundElementsContainer* a = Batch(pools, c.first_packets);
    QueueOutboundElementsContainer* b = Batch(pools, c.second_packets);
    EXPECT_TRUE(lane.Push(a, c.first_bytes)) << c.name;  // an empty lane takes anything
    EXPECT_EQ(lane.Push(b, c.second_bytes), c.second_taken) << c.name;
    ContainerList<QueueOutboundElementsContainer> all = lane.TakeAll();
    EXPECT_EQ(all.size(), c.second_taken ? 2u : 1u) << c.name;
    EXPECT_EQ(lane.Packets(), 0u);
    while (!all.empty()) Release(pools, all.pop_front());
    if (!c.second_taken) Release(pools, b);
  }
}

// Many threads readying containers of one lane at once: every container is
// processed once, in push order, and never by two threads at a time.
TEST(LaneTest, ConcurrentReadiersKeepOrderWithOneDrainerAtATime) {
  DevicePools pools;
  pools.PopulatePools(1);
  constexpr int kContainers = 4000;  // within the container pool's maximum
  constexpr int kThreads = 8;
  Lane<QueueOutboundElementsContainer> lane(kContainers, size_t(1) << 40);
  std::vector<QueueOutboundElementsContainer*> in;
  for (int i = 0; i < kContainers; i++) {
    in.push_back(pools.GetOutboundElementsContainer());
    ASSERT_TRUE(lane.Push(in.back(), 1));
  }
  std::vector<QueueOutboundElementsContainer*> out;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto process = [&](QueueOutboundElementsContainer* c) {
    if (inside.fetch_add(1) != 0) overlap.store(true);
    out.push_back(c);
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Thread t readies every kThreads-th container, as crypto workers
      // finishing in any order would.
      for (int i = t; i < kContainers; i += kThreads) {
        in[i]->ready.store(true, std::memory_order_release);
        lane.Run(process);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(out, in);
  for (auto* c : in) pools.PutOutboundElementsContainer(c);
}

// A producer at a full lane waits (with a deadline far beyond the test) and
// is released by the drainer taking the head (it then enters), or by Wake
// once it is told to stop (it then gives up and keeps its container).
TEST(LaneTest, WaitingProducerResumesWhenRoomIsFreedOrWhenStopped) {
  DevicePools pools;
  pools.PopulatePools(4);
  for (const bool stop : {false, true}) {
    Lane<QueueOutboundElementsContainer> lane(1, 1000);
    QueueOutboundElementsContainer* head = Batch(pools, 1);
    QueueOutboundElementsContainer* next = Batch(pools, 1);
    ASSERT_TRUE(lane.Push(head, 10));
    std::atomic<bool> stopped{false};
    std::atomic<int> result{-1};
    std::thread producer([&] {
      result.store(lane.PushWaiting(next, 10, std::chrono::hours(1), [&] { return stopped.load(); }));
    });
    ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 1; }));
    EXPECT_EQ(result.load(), -1);
    std::vector<QueueOutboundElementsContainer*> out;
    if (stop) {
      stopped.store(true);
      lane.Wake();
    } else {
      head->ready.store(true);
      lane.Run([&](QueueOutboundElementsContainer* c) { out.push_back(c); });
    }
    producer.join();
    EXPECT_EQ(result.load(), stop ? 0 : 1) << (stop ? "stopped" : "room freed");
    EXPECT_EQ(lane.Waiting(), 0);
    ContainerList<QueueOutboundElementsContainer> rest = lane.TakeAll();
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.front(), stop ? head : next);
    while (!rest.empty()) Release(pools, rest.pop_front());
    for (auto* c : out) Release(pools, c);
    if (stop) Release(pools, next);
  }
}

TEST(PeerQueuesTest, DiscardedQueuesReturnEverythingToThePools) {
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
      ASSERT_TRUE(queues.outbound.Push(o, 1));
      ASSERT_TRUE(queues.staged.TryPut(s));
      ASSERT_TRUE(queues.inbound.Push(in, 1));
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
