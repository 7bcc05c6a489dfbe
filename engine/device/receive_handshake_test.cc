// The checks a handshake-class datagram passes where it arrives, on a device
// built without its workers, so that what reaches the handshake queue stays
// there to be looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/core_test_fakes.h"
#include "engine/device/device.h"
#include "engine/device/device_test_peer.h"
#include "engine/device/handshake_arrival.h"

namespace tervane::device {
namespace {

using core_fakes::FakeBind;
using core_fakes::FakeTun;
using core_fakes::LogCapture;
using namespace std::chrono_literals;

class ArrivalTest : public ::testing::Test {
 protected:
  ArrivalTest() {
    auto bind = std::make_unique<FakeBind>();
    bind_ = bind.get();
    dev_ = std::make_unique<Device>(std::make_unique<FakeTun>(), std::move(bind), log_.logger(), true);
    NoisePrivateKey sk;
    EXPECT_FALSE(newPrivateKey(&sk));
    DeviceTestPeer::cookieChecker(*dev_).Init(sk.publicKey());
    sender_.Init(sk.publicKey());
  }

  // An initiation as a sender that knows our public key makes it: random
  // contents, MAC1 (and MAC2 once a cookie is held) from sender_.
  std::vector<uint8_t> Initiation(bool wrong_mac1 = false) {
    std::vector<uint8_t> m(MessageInitiationSize);
    for (size_t i = 0; i < m.size(); i++) m[i] = uint8_t(i * 7 + seq_++);
    PutU32LE(m.data(), MessageInitiationType.load());
    std::fill(m.begin() + 116, m.end(), 0);
    sender_.AddMacs(m);
    if (wrong_mac1) m[120] ^= 0x80;
    return m;
  }

  std::shared_ptr<conn::Endpoint> From(const char* text) { return conn::ParseStdNetEndpoint(text).ep; }

  struct Verdict {
    bool queued;
    HandshakeLane lane;
    bool load_checked;
  };
  // Admit runs one datagram through a batch of its own, as a receive task does.
  Verdict Admit(std::vector<uint8_t>& msg, const std::shared_ptr<conn::Endpoint>& ep) {
    HandshakeArrival& a = *arrival_;
    a.BeginBatch();
    Classified c;
    c.kind = DatagramKind::kHandshake;
    c.msgType = GetU32LE(msg.data());
    c.msg = msg;
    Verdict v{};
    LineBatch lines(dev_->log());
    {
      ReaderLock l(DeviceTestPeer::aSecMux(*dev_));
      v.queued = a.Admit(*dev_, c, ep, &v.lane, &v.load_checked, lines, budget_);
    }
    a.EndBatch();
    lines.Flush();
    return v;
  }

  size_t Sent() {
    std::lock_guard<std::mutex> l(bind_->mu());
    return bind_->sent.size();
  }

  // Fills the normal lane as a flood that arrived before the load began
  // would (the load mark is HandshakeLoadMark).
  void FillNormalLane(size_t n) {
    for (size_t i = 0; i < n; i++) {
      QueueHandshakeElement e;
      ASSERT_TRUE(DeviceTestPeer::queue(*dev_).handshake.TryPut(e, HandshakeLane::kNormal));
    }
  }

  LogCapture log_;
  FakeBind* bind_ = nullptr;
  std::unique_ptr<Device> dev_;
  CookieGenerator sender_;
  ClassifyLineBudget budget_;
  std::unique_ptr<HandshakeArrival> arrival_ = nullptr;
  uint8_t seq_ = 0;

  void SetUp() override { arrival_ = std::make_unique<HandshakeArrival>(*dev_); }
};

TEST_F(ArrivalTest, WrongMac1IsDroppedWhereItArrivesAndRightOneGoesToTheNormalLane) {
  auto ep = From("192.0.2.7:1234");
  std::vector<uint8_t> bad = Initiation(true), good = Initiation();
  EXPECT_FALSE(Admit(bad, ep).queued);
  EXPECT_EQ(DeviceTestPeer::metrics(*dev_).Sum(Count::DropInvalidMAC), 1u);
  EXPECT_EQ(log_.Count("Received packet with invalid mac1"), 1u);
  Verdict v = Admit(good, ep);
  EXPECT_TRUE(v.queued);
  EXPECT_EQ(v.lane, HandshakeLane::kNormal);
  EXPECT_FALSE(v.load_checked);  // the worker checks the load when it takes it
  EXPECT_EQ(Sent(), 0u);
}

// Under load: without MAC2 a cookie reply (64 bytes, never more than the
// 148 it answers) and a drop; with the cookie's MAC2 the priority lane,
// which has room however full the flood left the normal lane.
TEST_F(ArrivalTest, UnderLoadCookieFirstThenPriorityLaneAheadOfAFullNormalLane) {
  FillNormalLane(QueueHandshakeSize);
  ASSERT_TRUE(dev_->IsUnderLoad());
  auto ep = From("192.0.2.7:1234");
  std::vector<uint8_t> first = Initiation();
  EXPECT_FALSE(Admit(first, ep).queued);
  ASSERT_EQ(Sent(), 1u);
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> l(bind_->mu());
    reply = bind_->sent[0];
    EXPECT_EQ(bind_->sent_to[0], "192.0.2.7:1234");
  }
  ASSERT_EQ(reply.size(), MessageCookieReplySize);
  MessageCookieReply r;
  ASSERT_TRUE(r.Unmarshal(reply));
  ASSERT_TRUE(sender_.ConsumeReply(r));

  std::vector<uint8_t> second = Initiation();  // now with MAC2
  Verdict v = Admit(second, ep);
  EXPECT_TRUE(v.queued);
  EXPECT_EQ(v.lane, HandshakeLane::kPriority);
  EXPECT_TRUE(v.load_checked);
  QueueHandshakeElement e{MessageInitiationType.load(), second, ep, nullptr, true};
  EXPECT_TRUE(DeviceTestPeer::queue(*dev_).handshake.TryPut(e, HandshakeLane::kPriority));
  std::vector<QueueHandshakeElement> batch;
  ASSERT_TRUE(DeviceTestPeer::queue(*dev_).handshake.TryTakeBatch(&batch));
  EXPECT_TRUE(batch[0].load_checked);  // the priority lane comes out first

  // The cookie binds the address and port: another port must ask again.
  std::vector<uint8_t> third = Initiation();
  EXPECT_FALSE(Admit(third, From("192.0.2.7:1235")).queued);
}

// A flood with valid MAC1s from one source gets at most a burst of cookie
// replies; many sources together at most the total burst and rate.
TEST_F(ArrivalTest, CookieRepliesAreBoundedPerSourceAndInTotal) {
  FillNormalLane(HandshakeLoadMark);
  auto ep = From("192.0.2.7:1234");
  for (int i = 0; i < 50; i++) {
    std::vector<uint8_t> m = Initiation();
    EXPECT_FALSE(Admit(m, ep).queued);
  }
  EXPECT_EQ(Sent(), size_t(ratelimiter::cookieRepliesPerSourceBurst));
  const size_t before = Sent();
  const auto t0 = std::chrono::steady_clock::now();
  for (int s = 0; s < 3000; s++) {  // more than the total burst
    std::vector<uint8_t> m = Initiation();
    const std::string from = "198.18." + std::to_string(s / 250) + "." + std::to_string(s % 250 + 1) + ":9";
    EXPECT_FALSE(Admit(m, From(from.c_str())).queued);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(Sent() - before, size_t(ratelimiter::cookieRepliesTotalBurst));
  EXPECT_LE(double(Sent() - before),
            double(ratelimiter::cookieRepliesTotalBurst) + (secs + 0.01) * double(ratelimiter::cookieRepliesTotal));
  std::lock_guard<std::mutex> l(bind_->mu());
  for (const auto& b : bind_->sent) EXPECT_EQ(b.size(), MessageCookieReplySize);
}

// Refusing initiations at the rate that would fill the queue to its load
// mark keeps the device under load after the queue itself has emptied.
TEST_F(ArrivalTest, RefusalsAtArrivalKeepTheDeviceUnderLoad) {
  const auto t0 = std::chrono::system_clock::now();
  auto now = t0;
  DeviceTestPeer::SetNow(*dev_, [&now] { return now; });
  FillNormalLane(HandshakeLoadMark);
  ASSERT_TRUE(dev_->IsUnderLoad());  // until t0 + 1 s
  std::vector<QueueHandshakeElement> batch;
  while (DeviceTestPeer::queue(*dev_).handshake.TryTakeBatch(&batch)) {
  }
  now = t0 + 900ms;
  auto ep = From("192.0.2.7:1234");
  for (size_t i = 0; i < HandshakeLoadMark; i++) {
    std::vector<uint8_t> m = Initiation();
    EXPECT_FALSE(Admit(m, ep).queued);
  }
  now = t0 + 1500ms;
  EXPECT_TRUE(dev_->IsUnderLoad());
  now = t0 + 1900ms;
  EXPECT_FALSE(dev_->IsUnderLoad());
}

// Refusals at a rate the workers could have handled let the load end: the
// burst would have fitted, so the cookies stop.
TEST_F(ArrivalTest, RefusalsTheWorkersCouldHaveTakenLetTheLoadEnd) {
  auto& rate = DeviceTestPeer::rate(*dev_);
  rate.handshake_workers.store(2);
  rate.handshake_cost_ns.store(1'000'000);  // 1 ms each: 2,000 a second
  ASSERT_EQ(dev_->RefusalsForLoad(), 2000u);
  const auto t0 = std::chrono::system_clock::now();
  auto now = t0;
  DeviceTestPeer::SetNow(*dev_, [&now] { return now; });
  FillNormalLane(HandshakeLoadMark);
  ASSERT_TRUE(dev_->IsUnderLoad());
  std::vector<QueueHandshakeElement> batch;
  while (DeviceTestPeer::queue(*dev_).handshake.TryTakeBatch(&batch)) {
  }
  now = t0 + 900ms;
  auto ep = From("192.0.2.7:1234");
  for (size_t i = 0; i < 1999; i++) {
    std::vector<uint8_t> m = Initiation();
    EXPECT_FALSE(Admit(m, ep).queued);
  }
  now = t0 + 1s;
  EXPECT_FALSE(dev_->IsUnderLoad());
}

// Cookie replies are kept only when they name a running handshake of ours.
TEST_F(ArrivalTest, CookieReplyForNoHandshakeOfOursIsDropped) {
  std::vector<uint8_t> m(MessageCookieReplySize, 0);
  PutU32LE(m.data(), MessageCookieReplyType.load());
  PutU32LE(m.data() + 4, 12345);
  EXPECT_FALSE(Admit(m, From("192.0.2.7:1234")).queued);
  EXPECT_EQ(DeviceTestPeer::metrics(*dev_).Sum(Count::DropUnknownPeer), 1u);
}

}  // namespace
}  // namespace tervane::device
