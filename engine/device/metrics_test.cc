// Engine counters driven by the real receive path: two devices on loopback
// UDP complete a handshake through a socket of the test, which then sends
// the responder recorded, altered and made-up datagrams and checks which
// counter each one moved.

#include "engine/device/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "engine/conn/conn.h"
#include "engine/device/core_test_fakes.h"
#include "engine/device/device.h"
#include "engine/device/device_test_peer.h"
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"
#include "base/key_text.h"

namespace tervane::device {
namespace {

using Bytes = std::vector<uint8_t>;

// Socket is the test's UDP socket on 127.0.0.1 between the two devices.
class Socket {
 public:
  Socket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { close(fd_); }
  void SendTo(uint16_t to, const Bytes& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    EXPECT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(b.size()));
  }
  // Receive waits (up to 10 s) for one datagram; empty on timeout.
  Bytes Receive() {
    Bytes b(65536);
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : size_t(n));
    return b;
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
};

struct Node {
  Node() {
    EXPECT_FALSE(newPrivateKey(&sk));
    dev = NewDevice(std::make_unique<core_fakes::FakeTun>(), conn::NewStdNetBind(), log.logger(), true);
    EXPECT_FALSE(dev->IpcSet("private_key=" + KeyToBase64(sk.b) + "\nlisten_port=0\n"));
    EXPECT_FALSE(dev->Up());
    std::string get;
    EXPECT_FALSE(dev->IpcGet(&get));
    port = uint16_t(std::stoi(get.substr(get.find("listen_port=") + 12)));
  }
  void Connect(const Node& other, uint16_t endpoint_port) {
    ASSERT_FALSE(dev->IpcSet("public_key=" + KeyToBase64(other.sk.publicKey().b) + "\nendpoint=127.0.0.1:" +
                             std::to_string(endpoint_port) + "\nallowed_ip=10.0.0.0/24\n"));
    peer = dev->LookupPeer(other.sk.publicKey());
    ASSERT_NE(peer, nullptr);
  }
  uint64_t Sum(Count c) const { return DeviceTestPeer::metrics(*dev).Sum(c); }

  core_fakes::LogCapture log;  // outlives dev
  NoisePrivateKey sk;
  std::unique_ptr<Device> dev;
  std::shared_ptr<Peer> peer;
  uint16_t port = 0;
};

// Handshake: A (initiator) reaches B only through the test's socket, B
// answers there too (it roams to the initiation's source). Ends once B has
// confirmed the session with A's first keepalive, which it keeps.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.Connect(b, sock.port);
    b.Connect(a, a.port);
    ASSERT_FALSE(a.peer->SendHandshakeInitiation(false));
    Bytes init = sock.Receive();
    ASSERT_EQ(init.size(), MessageInitiationSize);
    sock.SendTo(b.port, init);
    Bytes response = sock.Receive();
    ASSERT_EQ(response.size(), MessageResponseSize);
    sock.SendTo(a.port, response);
    keepalive = sock.Receive();
    ASSERT_EQ(keepalive.size(), MessageKeepaliveSize);
    sock.SendTo(b.port, keepalive);
    ASSERT_TRUE(Eventually([&] { return b.Sum(Count::HandshakesCompleted) == 1; }));
  }
  Socket sock;
  Node a, b;
  Bytes keepalive;
};

TEST_F(MetricsTest, HandshakeAndTrafficAreCountedAndSampled) {
  EXPECT_EQ(a.Sum(Count::HandshakesCompleted), 1u);
  // A send is counted after the system call returns, which can be after the
  // datagram has already been read on the other end.
  EXPECT_TRUE(Eventually([&] { return a.Sum(Count::DatagramsSent) == 2u; }));  // initiation, keepalive
  EXPECT_TRUE(Eventually([&] { return b.Sum(Count::DatagramsSent) == 1u; }));  // response
  EXPECT_EQ(b.Sum(Count::DatagramsReceived), 2u);
  ASSERT_TRUE(Eventually([&] { return a.Sum(Count::DatagramsReceived) == 1u; }));
  // The keepalive completes the handshake before its bytes are added: the
  // count and the byte sum are separate values, not one snapshot.
  ASSERT_TRUE(Eventually([&] { return b.peer->rxBytes() == MessageInitiationSize + MessageKeepaliveSize; }));

  DeviceSample s = SampleMetrics(*b.dev, true);
  EXPECT_EQ(s.peer_count, 1u);
  ASSERT_EQ(s.peers.size(), 1u);
  const PeerSample& p = s.peers[0];
  EXPECT_EQ(p.publicKey, a.sk.publicKey());
  EXPECT_EQ(p.endpoint, "127.0.0.1:" + std::to_string(sock.port));
  EXPECT_EQ(p.rxBytes, MessageInitiationSize + MessageKeepaliveSize);
  EXPECT_EQ(p.rxBytes, b.peer->rxBytes());
  EXPECT_EQ(p.txBytes, MessageResponseSize);
  EXPECT_EQ(p.state, StateConnected);
  EXPECT_EQ(p.handshakeAttempts, 0u);
  EXPECT_GE(p.last_handshake_age_seconds, 0);
  EXPECT_LT(p.last_handshake_age_seconds, 60);
  EXPECT_FALSE(s.under_load);
  for (size_t c = size_t(kFirstDrop); c < kCountKinds; c++) EXPECT_EQ(s.counts[c], 0u) << DropCauseName(Count(c));

  // Without per-peer values only the count of peers is taken.
  DeviceSample bare = SampleMetrics(*b.dev, false);
  EXPECT_EQ(bare.peer_count, 1u);
  EXPECT_TRUE(bare.peers.empty());
  // A peer that never completed a handshake has no age.
  Node c;
  c.Connect(a, 9);
  EXPECT_LT(SampleMetrics(*c.dev, true).peers.at(0).last_handshake_age_seconds, 0);
}

// Under load an initiation without a cookie is answered with a cookie reply,
// which is counted; the load shows in the sample.
TEST_F(MetricsTest, UnderLoadAnInitiationGetsACountedCookieReply) {
  DeviceTestPeer::rate(*b.dev).underLoadUntil.store(std::numeric_limits<int64_t>::max());
  {
    WriterLock l(a.peer->handshake().mutex);
    a.peer->handshake().lastSentHandshake = a.dev->MonoNow() - RekeyTimeout - std::chrono::seconds(1);
  }
  ASSERT_FALSE(a.peer->SendHandshakeInitiation(false));
  Bytes init = sock.Receive();
  ASSERT_EQ(init.size(), MessageInitiationSize);
  sock.SendTo(b.port, init);
  EXPECT_EQ(sock.Receive().size(), MessageCookieReplySize);
  EXPECT_TRUE(Eventually([&] { return b.Sum(Count::CookieRepliesSent) == 1; }));
  EXPECT_EQ(b.Sum(Count::DatagramsSent), 2u);  // response, cookie reply
  EXPECT_TRUE(SampleMetrics(*b.dev, false).under_load);
}

struct DropCase {
  const char* name;
  Count cause;
  std::function<Bytes(Bytes keepalive)> make;
};

class DropTest : public MetricsTest, public ::testing::WithParamInterface<DropCase> {};

// Each datagram moves its own cause by one and no other drop counter.
TEST_P(DropTest, CountsTheCause) {
  const DropCase& c = GetParam();
  sock.SendTo(b.port, c.make(keepalive));
  EXPECT_TRUE(Eventually([&] { return b.Sum(c.cause) == 1; })) << DropCauseName(c.cause);
  // The receive path handles datagrams in order: once a later keepalive of
  // A's is counted as received, this case is done everywhere.
  const uint64_t rx = b.peer->rxBytes();
  a.peer->SendKeepalive();
  sock.SendTo(b.port, sock.Receive());
  ASSERT_TRUE(Eventually([&] { return b.peer->rxBytes() == rx + MessageKeepaliveSize; }));
  for (size_t k = size_t(kFirstDrop); k < kCountKinds; k++) {
    EXPECT_EQ(b.Sum(Count(k)), Count(k) == c.cause ? 1u : 0u) << DropCauseName(Count(k));
  }
}

Bytes WithType(size_t size, uint32_t type) {
  Bytes d(size, 0x5a);
  PutU32LE(d.data(), type);
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DropTest,
    ::testing::Values(DropCase{"Replay", Count::DropReplayed, [](Bytes k) { return k; }},
                      DropCase{"TamperedTag", Count::DropDecryptFailed,
                               [](Bytes k) {
                                 k.back() ^= 1;
                                 return k;
                               }},
                      DropCase{"UnknownReceiverIndex", Count::DropUnknownPeer,
                               [](Bytes k) {
                                 k[MessageTransportOffsetReceiver] ^= 0xff;
                                 return k;
                               }},
                      DropCase{"ShortDatagram", Count::DropBadLength, [](Bytes) { return WithType(20, 4); }},
                      DropCase{"InitiationOfWrongSize", Count::DropBadLength,
                               [](Bytes) { return WithType(MessageInitiationSize + 1, 1); }},
                      DropCase{"UnknownType", Count::DropUnknownType, [](Bytes) { return WithType(100, 9); }},
                      DropCase{"GarbageInitiation", Count::DropInvalidMAC,
                               [](Bytes) { return WithType(MessageInitiationSize, 1); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tervane::device
