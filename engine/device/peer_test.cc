/*
 * Runs a Peer through its lifecycle on a real Device whose TUN and bind are fakes, so that sends,
 * log lines and timers can be observed without a network. The fixture puts the peers' timers on a
 * manual clock: time moves only through Advance, while handlers may finish later, so their effects
 * are waited for rather than read at once. Tests reach internal state through PeerTestPeer and
 * DeviceTestPeer, and take the mutex that guards it where it has one. Counts of log messages serve
 * as evidence of how often a transition really happened.
 */
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"

#include <gtest/gtest.h>
#include <openssl/base64.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/eventually_testing.h"
#include "engine/conn/conn.h"
#include "engine/device/core_test_fakes.h"
#include "engine/device/device_test_peer.h"

namespace tervane::device {
namespace {

using namespace std::chrono_literals;
using core_fakes::FakeBind;
using core_fakes::FakeTun;
using core_fakes::LogCapture;

// Spreads n over the first four bytes, lowest first, so different numbers give different keys: n =
// 258 yields bytes 2, 1, 0, 0. The fixed last byte keeps KeyN(0) from being the all-zero key.
NoisePublicKey KeyN(uint32_t n) {
  NoisePublicKey k;
  for (int i = 0; i < 4; i++) k.b[i] = static_cast<uint8_t>(n >> (8 * i));
  k.b[31] = 0x5a;
  return k;
}

// Drops the parse error, so pass only well-formed literals.
std::shared_ptr<conn::Endpoint> Ep(const char* text) { return conn::ParseStdNetEndpoint(text).ep; }

// A device on fakes whose peers' timers run on a manual clock.
struct PeerFixture : ::testing::Test {
  PeerFixture() {
    auto b = std::make_unique<FakeBind>();
    // Ownership moves to the device on the next line; the raw pointer is kept so that tests can
    // inspect what was sent and inject errors.
    bind = b.get();
    dev = NewDevice(std::make_unique<FakeTun>(), std::move(b), log.logger(), true);
    // Has to happen before the first NewPeer, since peers take their timers from the scheduler set
    // at that point.
    DeviceTestPeer::SetTimerScheduler(*dev, &sched);
  }
  ~PeerFixture() override { dev.reset(); }  // peers (and their timers) before the scheduler

  std::shared_ptr<Peer> Add(uint32_t n) {
    std::shared_ptr<Peer> p;
    Error err = dev->NewPeer(KeyN(n), &p);
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and
    // would not compile here.
    EXPECT_FALSE(err) << err.message();
    return p;
  }

  // Declared before dev, so it is also destroyed after it, whatever the destructor body does.
  TimerScheduler sched{TimerScheduler::ClockMode::kManual};
  LogCapture log;
  // Borrowed from dev. It stays usable after dev->Close() but dangles once dev is reset.
  FakeBind* bind = nullptr;
  std::unique_ptr<Device> dev;
};

TEST_F(PeerFixture, NewPeerLimitsAndDuplicates) {
  std::shared_ptr<Peer> first = Add(0);
  std::shared_ptr<Peer> again;
  EXPECT_EQ(dev->NewPeer(KeyN(0), &again).message(), "adding existing peer");
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(dev->LookupPeer(KeyN(0)), first);

  // Starts at 1 because peer 0 exists already; the loop therefore brings the total to exactly
  // MaxPeers, and the next key must be refused.
  for (uint32_t n = 1; n < MaxPeers; n++) {
    std::shared_ptr<Peer> p;
    ASSERT_FALSE(dev->NewPeer(KeyN(n), &p)) << n;  // the last one that fits is accepted
  }
  std::shared_ptr<Peer> extra;
  EXPECT_EQ(dev->NewPeer(KeyN(MaxPeers), &extra).message(), "too many peers");
  ReaderLock l(DeviceTestPeer::peers(*dev).mu);
  // The refused duplicate and the refused extra peer must not have left entries behind.
  EXPECT_EQ(DeviceTestPeer::peers(*dev).keyMap.size(), MaxPeers);
}

TEST_F(PeerFixture, NewPeerState) {
  auto p = Add(1);
  EXPECT_FALSE(p->isRunning());
  EXPECT_EQ(p->connectState(), StateDisconnected);
  EXPECT_EQ(p->Endpoint(), nullptr);
  ReaderLock h(p->handshake().mutex);
  EXPECT_TRUE(p->handshake().remoteStatic.Equals(KeyN(1)));
}

TEST_F(PeerFixture, StartAndStopAreIdempotent) {
  auto p = Add(1);
  const std::string starting = p->String() + " - Starting";
  const std::string stopping = p->String() + " - Stopping";

  p->Stop();  // stopped already: nothing
  EXPECT_EQ(log.Count(stopping), 0);

  // The device was never brought up, yet the peer runs: of the device states tried in this test,
  // only closed makes Start do nothing.
  p->Start();
  p->Start();
  EXPECT_TRUE(p->isRunning());
  EXPECT_EQ(log.Count(starting), 1);

  p->Stop();
  p->Stop();
  EXPECT_FALSE(p->isRunning());
  EXPECT_EQ(log.Count(stopping), 1);

  // A stopped peer starts again.
  p->Start();
  EXPECT_TRUE(p->isRunning());
  EXPECT_EQ(log.Count(starting), 2);

  dev->Close();
  EXPECT_FALSE(p->isRunning());
  p->Start();  // closed device: nothing
  EXPECT_FALSE(p->isRunning());
  EXPECT_EQ(log.Count(starting), 2);
}

TEST_F(PeerFixture, UpStartsAndDownStopsPeers) {
  auto p = Add(1);
  ASSERT_FALSE(dev->Up());
  EXPECT_TRUE(p->isRunning());
  EXPECT_TRUE(p->timersActive());
  ASSERT_FALSE(dev->Down());
  EXPECT_FALSE(p->isRunning());
  EXPECT_FALSE(p->timersActive());
}

TEST_F(PeerFixture, SendBuffers) {
  auto p = Add(1);
  const std::vector<uint8_t> a(10, 1), b(22, 2);
  const std::span<const uint8_t> bufs[] = {a, b};

  EXPECT_EQ(p->SendBuffers(bufs).message(), "no known endpoint for peer");

  p->SetEndpoint(Ep("127.0.0.1:51820"));
  ASSERT_FALSE(p->SendBuffers(bufs));
  // The counter adds payload sizes over the whole batch: 10 + 22 = 32.
  EXPECT_EQ(p->txBytes(), 32u);
  {
    std::lock_guard<std::mutex> l(bind->mu());
    ASSERT_EQ(bind->sent.size(), 2u);  // one call, both datagrams, in order
    EXPECT_EQ(bind->sent[0], a);
    EXPECT_EQ(bind->sent[1], b);
    // A single recorded address for two datagrams is what shows that they went out in one bind
    // call.
    EXPECT_EQ(bind->sent_to, std::vector<std::string>{"127.0.0.1:51820"});
  }

  // The bind's error comes back unchanged and nothing is counted.
  Error send_err = Error::New("sendmmsg: no buffer space");
  {
    std::lock_guard<std::mutex> l(bind->mu());
    bind->send_err = send_err;
  }
  EXPECT_EQ(p->SendBuffers(bufs), send_err);
  EXPECT_EQ(p->txBytes(), 32u);

  // A closed device reports success and sends nothing.
  {
    std::lock_guard<std::mutex> l(bind->mu());
    // With the injected error removed, the success expected below can come only from the closed
    // state, not from a changed bind result.
    bind->send_err = Error();
  }
  dev->Close();
  EXPECT_FALSE(p->SendBuffers(bufs));
  EXPECT_EQ(p->txBytes(), 32u);
  std::lock_guard<std::mutex> l(bind->mu());
  // Still the two datagrams of the first send, so neither the failed nor the closed attempt
  // recorded more.
  EXPECT_EQ(bind->sent.size(), 2u);
}

TEST_F(PeerFixture, EndpointRules) {
  auto p = Add(1);
  // Takes the endpoint mutex for each reading and releases it on return, so no lock is held across
  // the peer calls between checks.
  auto clear_flag = [&] {
    MutexLock e(PeerTestPeer::endpoint(*p).mu);
    return PeerTestPeer::endpoint(*p).clearSrcOnTx;
  };

  p->markEndpointSrcForClearing();  // no endpoint: nothing to clear
  EXPECT_FALSE(clear_flag());

  p->SetEndpointFromPacket(Ep("10.0.0.1:1000"));
  EXPECT_EQ(p->Endpoint()->DstToString(), "10.0.0.1:1000");
  p->markEndpointSrcForClearing();
  EXPECT_TRUE(clear_flag());
  p->SetEndpointFromPacket(Ep("10.0.0.2:2000"));  // roaming: adopted, flag reset
  EXPECT_EQ(p->Endpoint()->DstToString(), "10.0.0.2:2000");
  EXPECT_FALSE(clear_flag());

  // Sending clears the cached source once.
  p->markEndpointSrcForClearing();
  const std::vector<uint8_t> a(4, 0);
  const std::span<const uint8_t> bufs[] = {a};
  ASSERT_FALSE(p->SendBuffers(bufs));
  EXPECT_FALSE(clear_flag());

  // Frozen endpoints (broken roaming) ignore new sources; peers without an
  // endpoint stay free to roam.
  auto q = Add(2);
  dev->DisableSomeRoamingForBrokenMobileSemantics();
  p->SetEndpointFromPacket(Ep("10.0.0.3:3000"));
  EXPECT_EQ(p->Endpoint()->DstToString(), "10.0.0.2:2000");
  q->SetEndpointFromPacket(Ep("10.0.0.4:4000"));
  EXPECT_EQ(q->Endpoint()->DstToString(), "10.0.0.4:4000");
}

std::string Base64(const NoisePublicKey& k) {
  uint8_t out[64];
  // 32 key bytes encode to 44 characters, and EVP_EncodeBlock adds a NUL that n leaves out; 45
  // bytes fit the buffer.
  size_t n = EVP_EncodeBlock(out, k.b.data(), k.b.size());
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST_F(PeerFixture, TextFormIsSeventeenBytes) {
  NoisePublicKey keys[3];
  keys[1].b.fill(0xff);
  // Varied bytes, wrapping at 256: i = 7 gives 270, stored as 14. The three keys must differ, as a
  // duplicate would be refused by NewPeer.
  for (size_t i = 0; i < 32; i++) keys[2].b[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const auto& k : keys) {
    std::shared_ptr<Peer> p;
    ASSERT_FALSE(dev->NewPeer(k, &p));
    std::string b64 = Base64(k);
    std::string s = p->String();
    EXPECT_EQ(s.size(), 17u);
    // The ellipsis takes three bytes in UTF-8, so the length is 5 + 4 + 3 + 4 + 1 = 17. Offset 39
    // picks the last four characters before the padding sign at 43.
    EXPECT_EQ(s, "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")");
    EXPECT_EQ(fmt::format("{}", *p), s);
  }
}

TEST_F(PeerFixture, TimerModDelAndPending) {
  auto p = Add(1);
  static std::atomic<int> fired;
  // The handler captures nothing, so its counter is static and must be reset in case the test runs
  // again in the same process.
  fired = 0;
  auto t = p->NewTimer([](Peer*) { fired++; });
  EXPECT_FALSE(t->IsPending());
  t->Mod(5s);
  EXPECT_TRUE(t->IsPending());
  sched.Advance(4s);
  EXPECT_TRUE(t->IsPending());
  t->Mod(5s);  // re-armed: 5 s from now
  // The clock now stands at 8 s, past the first deadline of 5 s but short of the new one at 9 s. A
  // firing here would mean that Mod had kept the old deadline.
  sched.Advance(4s);
  EXPECT_EQ(fired, 0);
  sched.Advance(1s);
  ASSERT_TRUE(Eventually([] { return fired == 1; }));
  EXPECT_FALSE(t->IsPending());

  t->Mod(1s);
  t->Del();
  EXPECT_FALSE(t->IsPending());
  sched.Advance(1h);
  EXPECT_EQ(fired, 1);
}

TEST_F(PeerFixture, DelSyncWaitsForRunningHandler) {
  auto p = Add(1);
  static Signal* entered;
  static Signal* release;
  static std::atomic<bool> finished;
  static std::atomic<int> runs;
  static Timer* self;
  // The handler uses these stack objects through the static pointers, so it must be finished
  // before the test returns; the DelSync joined below sees to that.
  Signal e, r;
  entered = &e;
  release = &r;
  finished = false;
  runs = 0;
  auto t = p->NewTimer([](Peer*) {
    runs++;
    entered->Notify();
    release->Wait();
    self->Mod(1s);  // re-armed while DelSync waits: DelSync still leaves it idle
    finished = true;
  });
  self = t.get();
  t->Mod(1s);
  sched.Advance(1s);
  // DelSync must start while the handler is running. Called earlier, it would merely cancel a
  // pending timer and the test would prove nothing.
  ASSERT_TRUE(e.WaitFor(10s));
  std::atomic<bool> saw_finished{false};
  std::thread stopper([&] {
    t->DelSync();
    // The handler sets finished as its last step, so reading true right after DelSync returns
    // shows that it waited for the end.
    saw_finished = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // room for a DelSync that returns too early
  r.Notify();
  stopper.join();
  EXPECT_TRUE(saw_finished);
  EXPECT_FALSE(t->IsPending());
  sched.Advance(1h);
  std::this_thread::sleep_for(20ms);  // room for a wrong second run
  EXPECT_EQ(runs, 1);
}

TEST_F(PeerFixture, RetransmitTriesTwoToTwentyThenGivesUp) {
  auto p = Add(1);
  // Calls the handler directly, without the clock. Call number k logs try k + 1, so 19 calls cover
  // tries 2 to 20 and leave the counter at 19.
  for (int i = 0; i < 19; i++) expiredRetransmitHandshake(p.get());
  for (int n = 2; n <= 20; n++) {
    EXPECT_EQ(log.Count(fmt::format("{} - Handshake did not complete after 5 seconds, retrying (try {})",
                                    p->String(), n)),
              1)
        << n;
  }
  EXPECT_EQ(p->handshakeTryNum(), 19u);
  EXPECT_EQ(p->connectState(), StateConnecting);

  expiredRetransmitHandshake(p.get());
  EXPECT_EQ(log.Count(p->String() + " - Handshake did not complete after 20 attempts, giving up"), 1);
  // Giving up neither counts another try nor changes the connect state; the peer turns
  // disconnected only when its key material is dropped below.
  EXPECT_EQ(p->handshakeTryNum(), 19u);
  EXPECT_EQ(p->connectState(), StateConnecting);

  expiredZeroKeyMaterial(p.get());
  EXPECT_EQ(log.Count(p->String() + " - Removing all keys, since we haven't received a new one in 540 seconds"),
            1);
  EXPECT_EQ(p->connectState(), StateDisconnected);
}

TEST_F(PeerFixture, HandshakeCompleteResetsCountersEvenWhenInactive) {
  auto p = Add(1);
  PeerTestPeer::handshakeTryNum(*p) = 7;
  PeerTestPeer::timers(*p).handshakeAttempts = 7;
  PeerTestPeer::timers(*p).sentLastMinuteHandshake = true;
  // Guards the premise: with active timers the test would not show that the reset also happens on
  // a peer that is not running.
  ASSERT_FALSE(p->timersActive());
  p->timersHandshakeComplete();
  EXPECT_EQ(p->handshakeTryNum(), 0u);
  EXPECT_EQ(PeerTestPeer::timers(*p).handshakeAttempts.load(), 0u);
  EXPECT_EQ(p->connectState(), StateConnected);
  EXPECT_FALSE(PeerTestPeer::timers(*p).sentLastMinuteHandshake.load());
}

// The hooks arm timers only while the peer runs on an up device, and armed
// timers run their handlers when due.
TEST_F(PeerFixture, HooksArmTimersWhileActive) {
  auto p = Add(1);
  p->timersDataReceived();
  p->timersHandshakeInitiated();
  EXPECT_FALSE(PeerTestPeer::timers(*p).sendKeepalive.IsPending());
  EXPECT_FALSE(PeerTestPeer::timers(*p).retransmitHandshake.IsPending());

  ASSERT_FALSE(dev->Up());
  p->timersDataReceived();
  EXPECT_TRUE(PeerTestPeer::timers(*p).sendKeepalive.IsPending());
  p->timersDataReceived();  // pending already: remember to send another
  EXPECT_TRUE(PeerTestPeer::timers(*p).needAnotherKeepalive.load());
  // Any authenticated packet sent does the work of a keepalive, so the pending one is cancelled.
  p->timersAnyAuthenticatedPacketSent();
  EXPECT_FALSE(PeerTestPeer::timers(*p).sendKeepalive.IsPending());

  p->timersSessionDerived();
  EXPECT_TRUE(PeerTestPeer::timers(*p).zeroKeyMaterial.IsPending());
  // Sending data starts the wait for an answer; the authenticated packet received next ends it.
  p->timersDataSent();
  EXPECT_TRUE(PeerTestPeer::timers(*p).newHandshake.IsPending());
  p->timersAnyAuthenticatedPacketReceived();
  EXPECT_FALSE(PeerTestPeer::timers(*p).newHandshake.IsPending());

  p->timersAnyAuthenticatedPacketTraversal();  // no persistent keepalive set
  EXPECT_FALSE(PeerTestPeer::timers(*p).persistentKeepalive.IsPending());
  p->SetPersistentKeepaliveInterval(25);
  p->timersAnyAuthenticatedPacketTraversal();
  EXPECT_TRUE(PeerTestPeer::timers(*p).persistentKeepalive.IsPending());

  // The retransmit timer fires within 5 s + jitter.
  p->timersHandshakeInitiated();
  // Base timeout plus the largest jitter, so the deadline is reached whatever jitter was drawn.
  sched.Advance(RekeyTimeout + std::chrono::milliseconds(RekeyTimeoutJitterMaxMs));
  EXPECT_TRUE(log.WaitFor(p->String() + " - Handshake did not complete after 5 seconds, retrying (try 2)"));

  // Stopping the peer disarms everything.
  ASSERT_FALSE(dev->Down());
  for (Timer* t : {&PeerTestPeer::timers(*p).retransmitHandshake, &PeerTestPeer::timers(*p).sendKeepalive,
                   &PeerTestPeer::timers(*p).newHandshake, &PeerTestPeer::timers(*p).zeroKeyMaterial,
                   &PeerTestPeer::timers(*p).persistentKeepalive}) {
    EXPECT_FALSE(t->IsPending());
  }
}

TEST_F(PeerFixture, ExpireCurrentKeypairsStopsSendingButKeepsKeys) {
  auto p = Add(1);
  auto prev = std::make_shared<Keypair>(), cur = std::make_shared<Keypair>(), next = std::make_shared<Keypair>();
  {
    WriterLock l(p->keypairs().mu);
    p->keypairs().previous = prev;
    p->keypairs().current = cur;
    // Set through the helper instead of by assignment because next is also readable through
    // LoadNextRaw, which is checked at the end.
    p->keypairs().SetNextLocked(next);
  }
  {
    WriterLock h(p->handshake().mutex);
    // A handshake sent just now is the hardest case: unless the expiry moves this time back, a new
    // initiation would have to wait for RekeyTimeout.
    p->handshake().lastSentHandshake = dev->MonoNow();
  }
  p->ExpireCurrentKeypairs();
  {
    ReaderLock l(p->keypairs().mu);
    EXPECT_EQ(p->keypairs().current, cur);
    EXPECT_EQ(p->keypairs().next, next);
    EXPECT_EQ(p->keypairs().previous, prev);
  }
  // Expiry works by pushing the send counter to its limit, which blocks sending while the keypair
  // objects stay in place. Previous keeps 0, as it is not used for sending.
  EXPECT_EQ(cur->sendNonce.load(), RejectAfterNonce);
  EXPECT_EQ(next->sendNonce.load(), RejectAfterNonce);
  EXPECT_EQ(prev->sendNonce.load(), 0u);
  {
    // An initiation may go out at once.
    ReaderLock h(p->handshake().mutex);
    EXPECT_GE(dev->MonoNow() - p->handshake().lastSentHandshake, RekeyTimeout);
  }

  p->ZeroAndFlushAll();
  ReaderLock l(p->keypairs().mu);
  EXPECT_EQ(p->keypairs().current, nullptr);
  EXPECT_EQ(p->keypairs().previous, nullptr);
  EXPECT_EQ(p->keypairs().next, nullptr);
  // The raw view of next must be cleared along with the owning pointer, or a reader could reach a
  // keypair that has been released.
  EXPECT_EQ(p->keypairs().LoadNextRaw(), nullptr);
  EXPECT_EQ(p->connectState(), StateDisconnected);
}

}  // namespace
}  // namespace tervane::device
