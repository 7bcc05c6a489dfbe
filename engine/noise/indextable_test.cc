/*
 * Exercises the index table through one entry's life, through scripted collisions and under
 * concurrent use. The tests install their own index source where the drawn values matter, and pass
 * a null peer because the table only stores it.
 */
#include "engine/noise/indextable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "engine/noise/keypair.h"
#include "engine/noise/noise_protocol.h"

namespace tervane::device {
namespace {

TEST(IndexTableTest, LifecycleOfAnIndex) {
  IndexTable t;
  t.Init();
  Handshake hs;
  // Never issued, or deleted when absent: empty entry, no change.
  IndexTableEntry e = t.Lookup(42);
  EXPECT_EQ(e.peer, nullptr);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, nullptr);
  t.Delete(42);
  // Swapping an absent index must not create an entry, which the size of 0 below confirms.
  t.SwapIndexForKeypair(42, std::make_shared<Keypair>());
  EXPECT_EQ(t.Size(), 0u);

  uint32_t idx;
  ASSERT_FALSE(t.NewIndexForHandshake(nullptr, &hs, &idx));
  EXPECT_EQ(t.Lookup(idx).handshake, &hs);
  auto kp = std::make_shared<Keypair>();
  t.SwapIndexForKeypair(idx, kp);
  e = t.Lookup(idx);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, kp);
  noise::DeleteKeypair(t, nullptr);  // nothing to delete
  EXPECT_EQ(t.Size(), 1u);
  // DeleteKeypair finds the table entry through localIndex, so it has to be set before the call.
  kp->localIndex = idx;
  noise::DeleteKeypair(t, kp);
  EXPECT_EQ(t.Size(), 0u);
}

TEST(IndexTableTest, CollisionsAreRedrawnAndZeroIsAValidIndex) {
  IndexTable t;
  // The first call takes 0. The second draws 0 and 0 again, then takes 7. The third draws 7, then
  // takes 9, which uses up all six values.
  std::vector<uint32_t> draws = {0, 0, 0, 7, 7, 9};
  size_t next = 0;
  t.rand_index = [&](uint32_t* i) {
    *i = draws[next++];
    return Error();
  };
  Handshake h1, h2, h3;
  uint32_t a, b, c;
  ASSERT_FALSE(t.NewIndexForHandshake(nullptr, &h1, &a));
  ASSERT_FALSE(t.NewIndexForHandshake(nullptr, &h2, &b));
  ASSERT_FALSE(t.NewIndexForHandshake(nullptr, &h3, &c));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 7u);
  EXPECT_EQ(c, 9u);
  EXPECT_EQ(next, draws.size());
  EXPECT_EQ(t.Lookup(0).handshake, &h1);
}

TEST(IndexTableTest, ConcurrentDrawsAreUnique) {
  IndexTable t;
  // A narrow random source forces collisions between threads.
  std::atomic<uint32_t> counter{0};
  t.rand_index = [&](uint32_t* i) {
    *i = counter.fetch_add(1, std::memory_order_relaxed) % 512;
    return Error();
  };
  Handshake hs;
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; i++) {
        uint32_t idx;
        ASSERT_FALSE(t.NewIndexForHandshake(nullptr, &hs, &idx));
        // Each thread appends to its own vector, so the results need no lock.
        got[w].push_back(idx);
        t.Lookup(idx);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // Four threads with 100 indices each make 400. An index given out twice would leave the set
  // smaller.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(t.Size(), 400u);
}

}  // namespace
}  // namespace tervane::device
