/*
 * Checks the inbox's order, truncation, lending, back-pressure and closing from a single thread.
 * Two helpers build the span arrays that the inbox works on and turn results back into owned
 * vectors. Payloads are runs of one repeated byte, so a lost, reordered or mixed datagram shows up
 * as a wrong value. Callbacks run inside Take or Close on the test's own thread, so plain counters
 * can be checked right after the call.
 */
#include "engine/tls/pipe/inbox.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tervane::pipe {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<conn::Endpoint> Ep(const char* text) { return conn::ParseStdNetEndpoint(text).ep; }

// Takes up to `max` datagrams into buffers of `room` bytes.
struct Taken {
  std::vector<Bytes> data;
  std::vector<std::shared_ptr<conn::Endpoint>> from;
};
// The spans point into store, so the results are copied out before it goes away. Each copy is
// trimmed to the size Take reported, which is the length after any cut.
Taken TakeSome(Inbox& in, size_t max, size_t room = 2048) {
  std::vector<Bytes> store(max, Bytes(room));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(max);
  std::vector<std::shared_ptr<conn::Endpoint>> eps(max);
  const int n = in.Take(bufs, sizes, eps);
  Taken t;
  for (int i = 0; i < n; i++) {
    t.data.emplace_back(store[i].begin(), store[i].begin() + sizes[i]);
    t.from.push_back(eps[i]);
  }
  return t;
}

// The spans refer to the caller's vectors only for the length of the call, as the inbox copies the
// bytes. The default callback suits tests that ignore pausing.
bool Push(Inbox& in, const std::vector<Bytes>& ds, const std::shared_ptr<conn::Endpoint>& from,
          const std::function<void()>& resume = [] {}) {
  std::vector<std::span<const uint8_t>> spans(ds.begin(), ds.end());
  return in.Push(spans, from, resume);
}

TEST(InboxTest, DatagramsComeOutInOrderWithTheirSourcesInBatchesOfTheCallersSize) {
  Inbox in;
  auto a = Ep("192.0.2.1:1"), b = Ep("192.0.2.2:2");
  EXPECT_TRUE(Push(in, {Bytes{1}, Bytes{}, Bytes(3, 2)}, a));  // the empty one carries nothing
  EXPECT_TRUE(Push(in, {Bytes(3000, 3)}, b));
  // Three datagrams are queued, but the batch is limited to two; the third has to wait for the
  // next call.
  Taken t = TakeSome(in, 2);
  ASSERT_EQ(t.data.size(), 2u);
  EXPECT_EQ(t.data[0], Bytes{1});
  EXPECT_EQ(t.data[1], Bytes(3, 2));
  EXPECT_EQ(t.from[0], a);
  EXPECT_EQ(t.from[1], a);
  t = TakeSome(in, 8);
  ASSERT_EQ(t.data.size(), 1u);
  EXPECT_EQ(t.data[0], Bytes(2048, 3)) << "a datagram longer than its buffer is cut short";
  EXPECT_EQ(t.from[0], b);
  EXPECT_TRUE(TakeSome(in, 8).data.empty());
  EXPECT_TRUE(in.Empty());
}

// Buffers lent by the consumer get the pushes that find the inbox empty,
// as Take would have stored them; once they are full the rest queue, and
// the queued ones come out after the lent ones, in order.
TEST(InboxTest, LentBuffersTakeThePushesIntoAnEmptyInboxAndTheRestQueueBehind) {
  Inbox in;
  auto a = Ep("192.0.2.1:1"), b = Ep("192.0.2.2:2");
  std::vector<Bytes> store(2, Bytes(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(2);
  std::vector<std::shared_ptr<conn::Endpoint>> eps(2);
  in.Direct(bufs, sizes, eps);
  EXPECT_TRUE(in.Empty());
  EXPECT_TRUE(Push(in, {Bytes{1}, Bytes{}}, a));
  EXPECT_FALSE(in.Empty());
  // One lent buffer is left: the 3,000-byte datagram fills it, cut to 2,048, and {3} and {4} are
  // queued.
  EXPECT_TRUE(Push(in, {Bytes(3000, 2), Bytes{3}, Bytes{4}}, b));
  EXPECT_EQ(in.Undirect(), 2);
  EXPECT_EQ(Bytes(store[0].begin(), store[0].begin() + sizes[0]), Bytes{1});
  EXPECT_EQ(Bytes(store[1].begin(), store[1].begin() + sizes[1]), Bytes(2048, 2)) << "cut short, as by Take";
  EXPECT_EQ(eps[0], a);
  EXPECT_EQ(eps[1], b);
  // With {3} queued, a push into lent buffers queues behind it.
  in.Direct(bufs, sizes, eps);
  EXPECT_TRUE(Push(in, {Bytes{5}}, a));
  EXPECT_EQ(in.Undirect(), 0);
  Taken t = TakeSome(in, 8);
  EXPECT_EQ(t.data, (std::vector<Bytes>{Bytes{3}, Bytes{4}, Bytes{5}}));
  EXPECT_TRUE(in.Empty());
}

// Each push adds 14,000 bytes. The 38th brings the total to 532,000, past the high mark of
// 524,288, and returns false, so `pushes` ends at 37 and 380 datagrams wait.
TEST(InboxTest, FullInboxPausesTheSenderUntilDrainedToTheLowMark) {
  Inbox in;
  auto ep = Ep("192.0.2.1:1");
  int resumed = 0;
  const std::vector<Bytes> read(10, Bytes(1400, 7));  // one TLS record's worth
  int pushes = 0;
  while (Push(in, read, ep, [&] { resumed++; })) pushes++;
  EXPECT_GE((pushes + 1) * 14000u, Inbox::kHighMark);
  EXPECT_EQ(in.Dropped(), 0u);
  // Draining to just above the low mark resumes nothing yet.
  size_t left = (pushes + 1) * 10;
  // Stops with 100 datagrams left, 140,000 bytes, still above the low mark of 131,072. The next
  // ten bring it to 126,000, which runs the callback.
  while ((left - 10) * 1400 > Inbox::kLowMark) {
    left -= TakeSome(in, 10).data.size();
    EXPECT_EQ(resumed, 0);
  }
  left -= TakeSome(in, 10).data.size();
  EXPECT_EQ(resumed, 1);
  while (left > 0) left -= TakeSome(in, 128).data.size();
  EXPECT_EQ(resumed, 1) << "one resume per pause";
}

TEST(InboxTest, WrapsAroundItsBufferWithoutLosingOrMixingBytes) {
  Inbox in;
  auto ep = Ep("192.0.2.1:1");
  // The fixed seed makes every run use the same sizes and batches.
  std::mt19937 rng(7);
  // Both counters are single bytes and wrap from 255 to 0 together, so they stay comparable over
  // thousands of datagrams.
  uint8_t next = 0, expect = 0;
  size_t total = 0;
  while (total < 4 * Inbox::kCapacity) {
    std::vector<Bytes> read;
    for (int i = int(rng() % 20) + 1; i > 0; i--) {
      // Sizes run from 1 to 1,500: never empty, which would be skipped and upset the numbering,
      // and never longer than the 1,500-byte buffers used for taking.
      Bytes d(rng() % 1500 + 1, next++);
      total += d.size();
      read.push_back(std::move(d));
    }
    Push(in, read, ep);
    for (const Bytes& d : TakeSome(in, rng() % 30 + 1, 1500).data) {
      ASSERT_EQ(d, Bytes(d.size(), expect)) << "after " << total << " bytes";
      expect++;
    }
  }
  // Empties what the random batches left behind, so that the final comparison covers every
  // datagram pushed.
  for (Taken t; !(t = TakeSome(in, 128, 1500)).data.empty();) {
    for (const Bytes& d : t.data) EXPECT_EQ(d, Bytes(d.size(), expect++));
  }
  EXPECT_EQ(expect, next);
  EXPECT_EQ(in.Dropped(), 0u);
}

TEST(InboxTest, CloseDropsWhatWaitsAndResumesThePausedUntilOpen) {
  Inbox in;
  auto ep = Ep("192.0.2.1:1");
  int resumed = 0;
  // Ends at the push that asks for a pause, leaving exactly one callback registered for Close to
  // run.
  while (Push(in, std::vector<Bytes>(10, Bytes(1400, 1)), ep, [&] { resumed++; })) {
  }
  in.Close();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(TakeSome(in, 8).data.empty());
  // True here means "no need to pause", not "stored"; the Take that follows finds nothing.
  EXPECT_TRUE(Push(in, {Bytes{1}}, ep)) << "a closed inbox takes nothing and pauses nobody";
  EXPECT_TRUE(TakeSome(in, 8).data.empty());
  in.Open();
  EXPECT_TRUE(Push(in, {Bytes{2}}, ep));
  // Only {2} comes out, so neither the backlog from before Close nor the {1} pushed while closed
  // reappears after Open.
  EXPECT_EQ(TakeSome(in, 8).data, std::vector<Bytes>{Bytes{2}});
}

}  // namespace
}  // namespace tervane::pipe
