// Handshakes between two in-process devices through their Device and Peer
// entry points, in both roles, ending in keypairs that open each other's
// transport messages. The devices use fake TUN and bind, so nothing travels;
// the test moves each message by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "engine/device/core_test_fakes.h"
#include "engine/device/device.h"
#include "engine/device/device_test_peer.h"
#include "engine/noise/noise_testutil.h"
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"

namespace tervane::device {
namespace {

using namespace std::chrono_literals;
using testutil::hex;

struct Node {
  Node() {
    EXPECT_FALSE(newPrivateKey(&sk));
    pk = sk.publicKey();
    auto b = std::make_unique<core_fakes::FakeBind>();
    bind = b.get();
    dev = NewDevice(std::make_unique<core_fakes::FakeTun>(), std::move(b), log.logger(), true);
    DeviceTestPeer::noise_env(*dev).wall_now = [this] { return wall; };
    DeviceTestPeer::noise_env(*dev).mono_now = [this] { return mono; };
    EXPECT_FALSE(dev->IpcSet("private_key=" + hex(sk.b) + "\n"));
    EXPECT_FALSE(dev->Up());
  }
  ~Node() { dev->Close(); }
  void Know(const Node& other) {
    ASSERT_FALSE(dev->IpcSet("public_key=" + hex(other.pk.b) + "\n"));
    peer = dev->LookupPeer(other.pk);
    ASSERT_NE(peer, nullptr);
  }

  core_fakes::LogCapture log;  // outlives dev
  core_fakes::FakeBind* bind = nullptr;  // owned by dev
  NoisePrivateKey sk;
  NoisePublicKey pk;
  std::unique_ptr<Device> dev;
  std::shared_ptr<Peer> peer;
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  MonoClock::time_point mono = MonoClock::time_point(1000s);
};

// Serialises, MACs, checks MAC1 and parses, as the send and receive paths do.
MessageInitiation Carry(Node& from, Node& to, const MessageInitiation& m) {
  std::array<uint8_t, MessageInitiationSize> b;
  m.Marshal(b);
  from.peer->cookieGenerator().AddMacs(b);
  EXPECT_TRUE(DeviceTestPeer::cookieChecker(*to.dev).CheckMAC1(b));
  MessageInitiation got;
  EXPECT_TRUE(got.Unmarshal(b));
  return got;
}

MessageResponse Carry(Node& from, Node& to, const MessageResponse& m) {
  std::array<uint8_t, MessageResponseSize> b;
  m.Marshal(b);
  from.peer->cookieGenerator().AddMacs(b);
  EXPECT_TRUE(DeviceTestPeer::cookieChecker(*to.dev).CheckMAC1(b));
  MessageResponse got;
  EXPECT_TRUE(got.Unmarshal(b));
  return got;
}

std::shared_ptr<Peer> Consume(Node& to, const MessageInitiation& m) {
  ReaderLock l(DeviceTestPeer::aSecMux(*to.dev));  // as the handshake worker holds it
  return to.dev->ConsumeMessageInitiation(m);
}

void handshake(Node& ini, Node& res) {
  MessageInitiation m;
  ASSERT_FALSE(ini.dev->CreateMessageInitiation(ini.peer.get(), &m));
  ASSERT_EQ(Consume(res, Carry(ini, res, m)), res.peer);
  MessageResponse r;
  {
    ReaderLock l(DeviceTestPeer::aSecMux(*res.dev));
    ASSERT_FALSE(res.dev->CreateMessageResponse(res.peer.get(), &r));
  }
  ASSERT_FALSE(res.peer->BeginSymmetricSession());
  {
    ReaderLock l(DeviceTestPeer::aSecMux(*ini.dev));
    ASSERT_EQ(ini.dev->ConsumeMessageResponse(Carry(res, ini, r)), ini.peer);
  }
  ASSERT_FALSE(ini.peer->BeginSymmetricSession());
  ini.wall += 1s;
  res.mono += 1s;
}

// Seals `text` under `from` and opens it under `to`.
bool RoundTrip(const Keypair& from, const Keypair& to, uint64_t counter) {
  const char text[] = "sixteen byte pad";
  std::array<uint8_t, 16 + 16> buf{};
  std::memcpy(buf.data(), text, 16);
  std::array<uint8_t, 12> nonce{};
  PutU64LE(nonce.data() + 4, counter);
  if (from.send.Seal(buf, nonce, std::span(buf).first(16)) != 32) return false;
  size_t n = 0;
  if (!to.receive.Open(buf, &n, nonce, buf)) return false;
  return n == 16 && std::memcmp(buf.data(), text, 16) == 0;
}

std::shared_ptr<Keypair> NextOf(Peer& p) {
  ReaderLock l(p.keypairs().mu);
  return p.keypairs().next;
}

class DeviceHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.Know(b);
    b.Know(a);
  }
  Node a, b;
};

TEST_F(DeviceHandshakeTest, BothRolesYieldWorkingKeypairs) {
  handshake(a, b);
  auto ak = a.peer->keypairs().Current();
  auto bk = NextOf(*b.peer);
  ASSERT_NE(ak, nullptr);
  ASSERT_NE(bk, nullptr);
  EXPECT_EQ(b.peer->keypairs().Current(), nullptr);
  EXPECT_TRUE(RoundTrip(*ak, *bk, 0));
  // The responder's first decrypted message confirms the keypair.
  EXPECT_TRUE(b.peer->ReceivedWithKeypair(bk.get()));
  EXPECT_TRUE(RoundTrip(*b.peer->keypairs().Current(), *ak, 0));
  // Indices lead each device to its own keypair.
  EXPECT_EQ(DeviceTestPeer::indexTable(*a.dev).Lookup(ak->localIndex).keypair, ak);
  EXPECT_EQ(DeviceTestPeer::indexTable(*a.dev).Lookup(ak->localIndex).peer, a.peer);
  EXPECT_EQ(DeviceTestPeer::indexTable(*b.dev).Lookup(bk->localIndex).keypair, bk);

  // Roles swapped.
  handshake(b, a);
  auto bk2 = b.peer->keypairs().Current();
  auto ak2 = NextOf(*a.peer);
  ASSERT_NE(ak2, nullptr);
  EXPECT_NE(bk2, bk);
  EXPECT_TRUE(RoundTrip(*bk2, *ak2, 7));
  EXPECT_FALSE(RoundTrip(*bk2, *ak, 7));  // keys of different sessions differ
  EXPECT_TRUE(a.peer->ReceivedWithKeypair(ak2.get()));
  EXPECT_TRUE(RoundTrip(*a.peer->keypairs().Current(), *bk2, 8));

  a.dev->DeleteKeypair(ak2);
  EXPECT_EQ(DeviceTestPeer::indexTable(*a.dev).Lookup(ak2->localIndex).keypair, nullptr);
  a.dev->DeleteKeypair(nullptr);
}

TEST_F(DeviceHandshakeTest, ReplayAndFloodAreLoggedWithThePeer) {
  MessageInitiation m;
  ASSERT_FALSE(a.dev->CreateMessageInitiation(a.peer.get(), &m));
  MessageInitiation got = Carry(a, b, m);
  ASSERT_EQ(Consume(b, got), b.peer);
  b.mono += 1s;
  EXPECT_EQ(Consume(b, got), nullptr);
  std::string PeerName = b.peer->String();
  EXPECT_EQ(b.log.Count(PeerName + " - ConsumeMessageInitiation: handshake replay @ " +
                        tai64n::Stamp(a.wall).String()),
            1);

  a.wall += 1s;
  ASSERT_FALSE(a.dev->CreateMessageInitiation(a.peer.get(), &m));
  ASSERT_EQ(Consume(b, Carry(a, b, m)), b.peer);
  a.wall += 1s;
  ASSERT_FALSE(a.dev->CreateMessageInitiation(a.peer.get(), &m));
  b.mono += 20ms;
  EXPECT_EQ(Consume(b, Carry(a, b, m)), nullptr);
  EXPECT_EQ(b.log.Count(PeerName + " - ConsumeMessageInitiation: handshake flood"), 1);
}

TEST_F(DeviceHandshakeTest, StoppedPeerOrUnknownSenderIsIgnored) {
  MessageInitiation m;
  ASSERT_FALSE(a.dev->CreateMessageInitiation(a.peer.get(), &m));
  MessageInitiation got = Carry(a, b, m);
  ASSERT_FALSE(b.dev->Down());  // stops b's peers
  EXPECT_EQ(Consume(b, got), nullptr);
  ASSERT_FALSE(b.dev->Up());
  EXPECT_EQ(Consume(b, got), b.peer);

  Node c;  // does not know a
  ASSERT_FALSE(a.dev->CreateMessageInitiation(a.peer.get(), &m));
  EXPECT_EQ(Consume(c, m), nullptr);
}

TEST_F(DeviceHandshakeTest, ConfiguredTypeWordsAreWrittenAndRequired) {
  // The type words are process-wide: put them back whatever happens here.
  struct Restore {
    ~Restore() { ResetMessageTypes(); }
  } restore;
  MessageInitiationType.store(33, std::memory_order_relaxed);
  MessageResponseType.store(44, std::memory_order_relaxed);
  MessageInitiation m;
  ASSERT_FALSE(a.dev->CreateMessageInitiation(a.peer.get(), &m));
  EXPECT_EQ(m.Type, 33u);
  MessageInitiation got = Carry(a, b, m);
  MessageInitiation plain = got;
  plain.Type = 1;
  EXPECT_EQ(Consume(b, plain), nullptr);
  EXPECT_EQ(Consume(b, got), b.peer);
  MessageResponse r;
  {
    ReaderLock l(DeviceTestPeer::aSecMux(*b.dev));
    ASSERT_FALSE(b.dev->CreateMessageResponse(b.peer.get(), &r));
  }
  EXPECT_EQ(r.Type, 44u);
  ResetMessageTypes();
  {
    ReaderLock l(DeviceTestPeer::aSecMux(*a.dev));
    EXPECT_EQ(a.dev->ConsumeMessageResponse(r), nullptr);  // 44 is no longer in force
  }
}

// The handshake worker judges a message under aSecMux but sends the answer
// after releasing it, and a send holds no device lock: while the response's
// send waits (a full socket buffer), a configuration change that takes
// aSecMux and net.mu for writing finishes, and so does an initiation, which
// takes aSecMux itself, on the same device.
TEST_F(DeviceHandshakeTest, BlockedResponseSendHoldsNoLock) {
  MessageInitiation m;
  ASSERT_FALSE(a.dev->CreateMessageInitiation(a.peer.get(), &m));
  std::array<uint8_t, MessageInitiationSize> wire;
  m.Marshal(wire);
  a.peer->cookieGenerator().AddMacs(wire);
  QueueHandshakeElement elem{MessageInitiationType.load(), wire, conn::ParseStdNetEndpoint("127.0.0.1:5").ep, nullptr};

  b.bind->BlockSends();
  std::thread worker([&] { DeviceTestPeer::HandleHandshakeMessage(*b.dev, elem); });
  ASSERT_TRUE(b.bind->WaitBlocked(1));
  auto others = std::async(std::launch::async, [&] {
    { WriterLock l(DeviceTestPeer::aSecMux(*b.dev)); }
    bool ok = !b.dev->BindSetMark(5);
    MessageInitiation again;
    return ok && !b.dev->CreateMessageInitiation(b.peer.get(), &again);
  });
  const bool finished = others.wait_for(5s) == std::future_status::ready;
  b.bind->ReleaseSends();
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(others.get());
  std::lock_guard<std::mutex> l(b.bind->mu());
  ASSERT_EQ(b.bind->sent.size(), 1u);
  EXPECT_EQ(b.bind->sent[0].size(), MessageResponseSize);
  EXPECT_EQ(b.bind->sent_to, std::vector<std::string>{"127.0.0.1:5"});
}

}  // namespace
}  // namespace tervane::device
