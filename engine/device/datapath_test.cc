// Send and receive paths end to end: two in-process devices over real UDP
// sockets on 127.0.0.1, each on an in-memory TUN device, with a small relay
// between them that records and can replay what goes over the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/device_test_peer.h"
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"
#include "engine/tun/tun.h"

namespace tervane::device {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 10s;

// WaitUntil polls `done` for up to kWait.
template <typename F>
bool WaitUntil(F done) {
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A FIFO with a timed pop, for packets and datagrams seen by the test.
class PacketQueue {
 public:
  void Push(Bytes b) {
    std::lock_guard<std::mutex> l(mu_);
    q_.push_back(std::move(b));
    cv_.notify_all();
  }
  std::optional<Bytes> Pop(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    Bytes b = std::move(q_.front());
    q_.pop_front();
    return b;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
};

// FakeTun is a TUN device whose host side is two in-memory queues. A read
// returns up to `batch` packets: the first one waited for, then those
// already queued.
class FakeTun : public tun::Device {
 public:
  explicit FakeTun(int batch = 1) : batch_(batch) {}
  PacketQueue from_engine;  // packets the engine wrote

  // Inject hands a packet to the engine as if the host had sent it.
  void Inject(Bytes packet) { to_engine_.Put(std::move(packet)); }

  int BatchSize() override { return batch_; }
  Error Close() override {
    to_engine_.Close();
    events_.Close();
    return Error();
  }
  BoundedQueue<tun::Event>& Events() override { return events_; }
  int File() override { return -1; }
  tun::MTUResult MTU() override { return {1420, Error()}; }
  tun::NameResult Name() override { return {"fake0", Error()}; }
  tun::IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::optional<Bytes> p = to_engine_.Take();
    if (!p) return {0, tun::ErrClosed()};
    int n = 0;
    const int room = std::min<int>(batch_, int(bufs.size()));
    for (;;) {
      std::memcpy(bufs[n].data() + offset, p->data(), p->size());
      sizes[n] = int(p->size());
      if (++n == room || !(p = to_engine_.TryTake())) break;
    }
    return {n, Error()};
  }
  tun::IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      writes_++;
    }
    for (const auto& b : bufs) from_engine.Push(Bytes(b.begin() + offset, b.end()));
    return {int(bufs.size()), Error()};
  }
  int Writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }

 private:
  const int batch_;
  BoundedQueue<Bytes> to_engine_{4096};
  BoundedQueue<tun::Event> events_{16};
  std::mutex mu_;
  int writes_ = 0;
};

// LogCapture keeps every engine log line and lets a test wait for one.
class LogCapture {
 public:
  Logger logger() {
    auto add = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    return Logger{.verbose = add, .error = add};
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return CountLocked(needle) > 0; });
  }
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu_);
    return CountLocked(needle);
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  size_t CountLocked(std::string_view needle) {
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

int UdpSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Large buffers (forced when running as root) so bursts are not dropped.
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void SendTo(int fd, uint16_t port, const Bytes& b) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Relay forwards datagrams between two devices and records what each side
// sent: A talks to port_a, B to port_b.
class Relay {
 public:
  Relay() {
    fd_a_ = UdpSocket(&port_a);
    fd_b_ = UdpSocket(&port_b);
  }
  ~Relay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    close(fd_a_);
    close(fd_b_);
  }
  void Start(uint16_t device_port_a, uint16_t device_port_b) {
    dev_a_ = device_port_a;
    dev_b_ = device_port_b;
    thread_ = std::thread([this] { Run(); });
  }
  // Resend sends a datagram recorded from A to B once more.
  void ReplayToB(const Bytes& b) { SendTo(fd_b_, dev_b_, b); }

  uint16_t port_a = 0, port_b = 0;
  PacketQueue from_a, from_b;  // every datagram forwarded, by sender

 private:
  void Run() {
    pollfd fds[2] = {{fd_a_, POLLIN, 0}, {fd_b_, POLLIN, 0}};
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
      if (poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        Bytes d(buf.begin(), buf.begin() + n);
        if (i == 0) {
          SendTo(fd_b_, dev_b_, d);
          from_a.Push(std::move(d));
        } else {
          SendTo(fd_a_, dev_a_, d);
          from_b.Push(std::move(d));
        }
      }
    }
  }
  int fd_a_ = -1, fd_b_ = -1;
  uint16_t dev_a_ = 0, dev_b_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

constexpr const char* kObfuscation = "jc=3\njmin=10\njmax=30\ns1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\n";

// Node is one device with its fake TUN and its log.
struct Node {
  // readers: receive tasks per socket (0: the default).
  Node(bool obfuscate, std::string_view addr4, std::string_view addr6, int tun_batch = 1, int readers = 0) {
    EXPECT_FALSE(newPrivateKey(&sk));
    pk = sk.publicKey();
    auto t = std::make_unique<FakeTun>(tun_batch);
    tun = t.get();
    dev = NewDevice(std::move(t), conn::NewStdNetBind(), log.logger(), true);
    dev->SetSocketReaders(readers);
    std::string cfg = "private_key=" + Hex(sk.data(), 32) + "\nlisten_port=0\n";
    if (obfuscate) cfg += kObfuscation;
    EXPECT_FALSE(dev->IpcSet(cfg));
    EXPECT_FALSE(dev->Up());
    std::string get;
    EXPECT_FALSE(dev->IpcGet(&get));
    size_t at = get.find("listen_port=");
    port = uint16_t(std::stoi(get.substr(at + 12)));
    self4 = addr4;
    self6 = addr6;
  }
  // Connect adds `other` as this device's peer, reached through relay_port.
  void Connect(const Node& other, uint16_t relay_port) {
    std::string cfg = "public_key=" + Hex(other.pk.data(), 32) + "\nendpoint=127.0.0.1:" +
                      std::to_string(relay_port) + "\nallowed_ip=" + other.self4 + "/32\nallowed_ip=" +
                      other.self6 + "/128\n";
    ASSERT_FALSE(dev->IpcSet(cfg));
    peer = dev->LookupPeer(other.pk);
    ASSERT_NE(peer, nullptr);
  }

  LogCapture log;  // outlives dev
  NoisePrivateKey sk;
  NoisePublicKey pk;
  FakeTun* tun = nullptr;
  std::unique_ptr<Device> dev;
  std::shared_ptr<Peer> peer;
  uint16_t port = 0;
  std::string self4, self6;
};

void PutAddr(Bytes& p, size_t at, std::string_view text) {
  int family = text.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
  ASSERT_EQ(inet_pton(family, std::string(text).c_str(), p.data() + at), 1);
}

// IPv4 packet of `total` bytes with a sequence number in its payload.
// A UDP header follows the IP header: source port 40000 + flow, so
// packets of different flows between the same hosts are told apart as the
// host's stack would; the sequence number is the first payload word.
void PutUdp(Bytes& p, size_t at, uint16_t flow, uint32_t seq) {
  const uint16_t sport = uint16_t(40000 + flow);
  p[at] = uint8_t(sport >> 8);
  p[at + 1] = uint8_t(sport);
  p[at + 2] = 0x13;  // port 5001
  p[at + 3] = 0x89;
  std::memcpy(p.data() + at + 8, &seq, 4);
}

Bytes IPv4(std::string_view src, std::string_view dst, uint32_t seq, size_t total = 100, uint16_t flow = 0) {
  EXPECT_GE(total, 32u);
  Bytes p(std::max<size_t>(total, 32), 0xab);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[9] = 17;
  PutAddr(p, 12, src);
  PutAddr(p, 16, dst);
  PutUdp(p, 20, flow, seq);
  return p;
}

Bytes IPv6(std::string_view src, std::string_view dst, uint32_t seq, size_t total = 120, uint16_t flow = 0) {
  EXPECT_GE(total, 52u);
  Bytes p(std::max<size_t>(total, 52), 0xcd);
  p[0] = 0x60;
  p[4] = uint8_t((total - 40) >> 8);
  p[5] = uint8_t(total - 40);
  p[6] = 17;
  p[7] = 64;
  PutAddr(p, 8, src);
  PutAddr(p, 24, dst);
  PutUdp(p, 40, flow, seq);
  return p;
}

// Pair is two connected devices: A (10.0.0.1, fd00::1) and B (10.0.0.2,
// fd00::2) with the relay between them.
struct Pair {
  explicit Pair(bool obfuscate, int tun_batch = 1, int readers = 0)
      : a(obfuscate, "10.0.0.1", "fd00::1", tun_batch, readers),
        b(obfuscate, "10.0.0.2", "fd00::2", tun_batch, readers) {
    relay.Start(a.port, b.port);
    a.Connect(b, relay.port_a);
    b.Connect(a, relay.port_b);
  }
  // Handshake sends one packet A -> B (which starts the handshake) and
  // waits until B delivered it.
  void Handshake() {
    Bytes first = IPv4("10.0.0.1", "10.0.0.2", 0);
    a.tun->Inject(first);
    std::optional<Bytes> got = b.tun->from_engine.Pop();
    ASSERT_TRUE(got.has_value()) << "no packet after the handshake";
    EXPECT_EQ(*got, first);
  }
  Relay relay;
  Node a, b;
};

uint32_t Seq(const Bytes& p) {
  uint32_t s;
  std::memcpy(&s, p.data() + ((p[0] >> 4) == 4 ? 28 : 48), 4);
  return s;
}

class TwoDevicesTest : public ::testing::TestWithParam<bool> {};

TEST_P(TwoDevicesTest, CarriesIPv4AndIPv6BothWaysInOrder) {
  Pair pair(GetParam());
  pair.Handshake();

  // Rounds of 50 each way keep the relay's socket buffers from overflowing
  // (loopback drops what a full buffer cannot take); within a round both
  // directions run at once.
  constexpr uint32_t kRounds = 6, kPerRound = 50;
  auto size_ab = [](uint32_t i) -> size_t { return i % 3 ? 32 + i * 4 : 1420; };
  auto size_ba = [](uint32_t i) -> size_t { return i % 2 ? 52 + i : 32 + i; };
  for (uint32_t r = 0; r < kRounds; r++) {
    const uint32_t first = r * kPerRound + 1, last = first + kPerRound - 1;
    std::thread reverse([&] {
      for (uint32_t i = first; i <= last; i++) {
        pair.b.tun->Inject(i % 2 ? IPv6("fd00::2", "fd00::1", i, size_ba(i)) : IPv4("10.0.0.2", "10.0.0.1", i, size_ba(i)));
      }
    });
    for (uint32_t i = first; i <= last; i++) {
      pair.a.tun->Inject(i % 3 ? IPv4("10.0.0.1", "10.0.0.2", i, size_ab(i)) : IPv6("fd00::1", "fd00::2", i, size_ab(i)));
    }
    reverse.join();
    // The IPv4 and the IPv6 packets are two flows: each arrives whole and
    // in its order (the two may interleave differently).
    auto expect_round = [&](Node& to, auto size, const char* dir) {
      std::array<uint32_t, 2> prev{first - 1, first - 1};
      for (uint32_t k = 0; k < kPerRound; k++) {
        std::optional<Bytes> got = to.tun->from_engine.Pop();
        ASSERT_TRUE(got.has_value()) << dir << ": " << k << " of " << kPerRound << " arrived";
        const uint32_t i = Seq(*got);
        const int v6 = (*got)[0] >> 4 == 6;
        ASSERT_GT(i, prev[v6]) << dir << " packet " << i << " out of order";
        ASSERT_LE(i, last);
        prev[v6] = i;
        // Padding is gone: the packet is exactly as long as it was sent.
        EXPECT_EQ(got->size(), size(i));
      }
    };
    expect_round(pair.b, size_ab, "A->B");
    expect_round(pair.a, size_ba, "B->A");
  }
  // Every transport message on the wire is padded to 16 (or the MTU).
  while (auto d = pair.relay.from_a.Pop(0ms)) {
    if (d->size() > 32 && (*d)[0] == (GetParam() ? 66 : 4)) {
      EXPECT_EQ((d->size() - 32) % 16 == 0 || d->size() == 1420 + 32, true) << d->size();
    }
  }
  EXPECT_GT(pair.a.peer->txBytes(), 0u);
  EXPECT_GT(pair.b.peer->rxBytes(), 0u);
}

// Bursts larger than a batch sealed in place: each TUN read and each
// receive batch goes to the crypto workers, several containers of the one
// peer are sealed and opened at once on different workers, and the lanes
// must still deliver every packet in the order it was read.
TEST_P(TwoDevicesTest, OnePeersBurstsStayInOrderAcrossWorkers) {
  Pair pair(GetParam(), 64);
  pair.Handshake();
  constexpr uint32_t kRounds = 8, kPerRound = 256;
  for (uint32_t r = 0; r < kRounds; r++) {
    const uint32_t first = r * kPerRound + 1, last = first + kPerRound - 1;
    for (uint32_t i = first; i <= last; i++) pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", i, 200 + i % 700));
    for (uint32_t i = first; i <= last; i++) {
      std::optional<Bytes> got = pair.b.tun->from_engine.Pop();
      ASSERT_TRUE(got.has_value()) << "packet " << i << " lost";
      ASSERT_EQ(Seq(*got), i);
    }
  }
}

// Stop waits for the packets in flight in the peer's lanes (sealed by
// workers, sent by whoever drains them) and takes no new ones; a restarted
// peer carries traffic again.
TEST_P(TwoDevicesTest, StopWaitsForPacketsInFlightAndRestartCarriesAgain) {
  Pair pair(GetParam(), 64);
  pair.Handshake();
  for (uint32_t i = 1; i <= 512; i++) pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", i, 600));
  pair.a.peer->Stop();
  EXPECT_EQ(PeerTestPeer::queue(*pair.a.peer).outbound.Packets(), 0u);
  EXPECT_EQ(PeerTestPeer::queue(*pair.a.peer).inbound.Packets(), 0u);
  // Whatever the reader still had goes nowhere: the lanes stay empty.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(PeerTestPeer::queue(*pair.a.peer).outbound.Packets(), 0u);
  while (pair.b.tun->from_engine.Pop(200ms)) {
  }

  pair.a.peer->Start();
  Bytes again = IPv4("10.0.0.1", "10.0.0.2", 9999);
  pair.a.tun->Inject(again);
  // The TUN reader may have read some of the burst before the stop and
  // enter it only now, if it was held up meanwhile (a loaded machine): it
  // goes out with the restarted peer, ahead of the new packet.
  std::optional<Bytes> got;
  while ((got = pair.b.tun->from_engine.Pop()) && Seq(*got) != 9999u) EXPECT_LE(Seq(*got), 512u);
  ASSERT_TRUE(got.has_value()) << "no packet after the restart";
}

// Both devices hand every batch to the workers, and their receive tasks
// pass the turn at their socket after every batch.
void ForceHandOver(Pair& pair) {
  for (Node* n : {&pair.a, &pair.b}) {
    DeviceTestPeer::crew(*n->dev).encryption.force_handover = true;
    DeviceTestPeer::crew(*n->dev).decryption.force_handover = true;
    DeviceTestPeer::forceTurns(*n->dev) = true;
  }
}

// SendFlowsInOrder sends rounds of four flows, IPv4 and IPv6 mixed, from A
// and expects each to arrive at B complete and in its order.
void SendFlowsInOrder(Pair& pair) {
  constexpr uint32_t kRounds = 8, kPerRound = 256, kFlows = 4;
  auto packet = [](uint32_t i) {
    const uint32_t flow = i % kFlows, seq = i / kFlows;
    const uint32_t tag = flow << 24 | seq;
    return flow % 2 ? IPv6("fd00::1", "fd00::2", tag, 200 + i % 900, uint16_t(flow))
                    : IPv4("10.0.0.1", "10.0.0.2", tag, 200 + i % 900, uint16_t(flow));
  };
  std::array<uint32_t, kFlows> next{};
  for (uint32_t r = 0; r < kRounds; r++) {
    for (uint32_t i = r * kPerRound; i < (r + 1) * kPerRound; i++) pair.a.tun->Inject(packet(i));
    for (uint32_t i = 0; i < kPerRound; i++) {
      std::optional<Bytes> got = pair.b.tun->from_engine.Pop();
      ASSERT_TRUE(got.has_value()) << "round " << r << ": " << i << " of " << kPerRound << " arrived";
      const uint32_t tag = Seq(*got), flow = tag >> 24;
      ASSERT_LT(flow, kFlows);
      ASSERT_EQ(tag & 0xffffff, next[flow]) << "flow " << flow << " out of order";
      next[flow]++;
    }
  }
}

// Every batch handed to the workers, so that successive batches of the
// one peer are sealed and opened on different threads at once (forced
// here, as a busy flow does with its spinning workers), and received by
// three tasks taking turns at each socket.
TEST_P(TwoDevicesTest, HandedOverBatchesKeepEachFlowsOrder) {
  Pair pair(GetParam(), 64, /*readers=*/3);
  ForceHandOver(pair);
  pair.Handshake();
  SendFlowsInOrder(pair);
  EXPECT_GT(DeviceTestPeer::crew(*pair.a.dev).encryption.Handed(), 0u);
  EXPECT_GT(DeviceTestPeer::crew(*pair.b.dev).decryption.Handed(), 0u);
}

// With no crew the receive tasks that share a socket open their batches
// themselves, one receiving while the others open: each flow still
// arrives in its order.
TEST_P(TwoDevicesTest, ReadersTakingTurnsKeepEachFlowsOrder) {
  Pair pair(GetParam(), 64, /*readers=*/3);
  for (Node* n : {&pair.a, &pair.b}) {
    n->dev->SetCryptoHelpers(0);
    DeviceTestPeer::forceTurns(*n->dev) = true;
  }
  pair.Handshake();
  SendFlowsInOrder(pair);
  EXPECT_EQ(DeviceTestPeer::crew(*pair.b.dev).decryption.Handed(), 0u);
}

// A peer stopped while its batches are with the workers: Stop
// returns only when none is in flight, the lanes are empty, every
// container went back to the pools, and the restarted peer carries
// traffic.
TEST_P(TwoDevicesTest, PeerStoppedWhileHandedOverBatchesAreInFlight) {
  Pair pair(GetParam(), 64, /*readers=*/3);
  ForceHandOver(pair);
  pair.Handshake();
  for (uint32_t i = 1; i <= 1024; i++) pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", i, 900));
  // Stop the receiving side too while its batches are being opened.
  std::thread stop_b([&] {
    (void)WaitUntil([&] { return pair.b.tun->from_engine.Size() > 0; });
    pair.b.peer->Stop();
  });
  pair.a.peer->Stop();
  stop_b.join();
  for (Node* n : {&pair.a, &pair.b}) {
    EXPECT_EQ(PeerTestPeer::queue(*n->peer).outbound.Packets(), 0u);
    EXPECT_EQ(PeerTestPeer::queue(*n->peer).inbound.Packets(), 0u);
  }
  // Only the TUN reader's and receive tasks' own slots stay out.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(WaitUntil([&] { return DeviceTestPeer::pool(*pair.a.dev).outboundElementsContainer.Count() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return DeviceTestPeer::pool(*pair.b.dev).inboundElementsContainer.Count() == 0; }));
  while (pair.b.tun->from_engine.Pop(200ms)) {
  }

  pair.a.peer->Start();
  pair.b.peer->Start();
  Bytes again = IPv4("10.0.0.1", "10.0.0.2", 9999);
  pair.a.tun->Inject(again);
  std::optional<Bytes> got;
  // The restarted peers may need a new handshake first.
  while ((got = pair.b.tun->from_engine.Pop()) && Seq(*got) != 9999u) {
  }
  ASSERT_TRUE(got.has_value()) << "no packet after the restart";
}

INSTANTIATE_TEST_SUITE_P(Obfuscation, TwoDevicesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// What the initiator puts on the wire for one handshake: junk datagrams of
// [jmin, jmax) bytes first, then the initiation behind its prefix, and the
// response behind its own prefix (no junk before it).
TEST(HandshakeWireTest, JunkAndPrefixesWithObfuscationOn) {
  Pair pair(true);
  pair.Handshake();
  uint64_t wire_a = 0;
  for (int i = 0; i < 3; i++) {
    std::optional<Bytes> junk = pair.relay.from_a.Pop();
    ASSERT_TRUE(junk.has_value());
    EXPECT_GE(junk->size(), 10u);
    EXPECT_LT(junk->size(), 30u);
    wire_a += junk->size();
  }
  std::optional<Bytes> init = pair.relay.from_a.Pop();
  ASSERT_TRUE(init.has_value());
  ASSERT_EQ(init->size(), 11u + 148u);
  wire_a += init->size();
  EXPECT_EQ(GetU32LE(init->data() + 11), 33u);
  std::optional<Bytes> response = pair.relay.from_b.Pop();
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->size(), 22u + 92u);
  EXPECT_EQ(GetU32LE(response->data() + 22), 44u);
  // B counts the initiation without its prefix, and the data packet as the
  // whole transport message.
  EXPECT_TRUE(pair.b.log.WaitFor("junkSize=11"));
  EXPECT_TRUE(pair.a.log.WaitFor("junkSize=22"));
  std::optional<Bytes> data = pair.relay.from_a.Pop();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(GetU32LE(data->data()), 66u);
  EXPECT_EQ(pair.b.peer->rxBytes(), 148u + data->size());
  // The initiator's txBytes counts the junk and the prefix as well. It grows
  // once the send call returns, which may be after the relay saw the data.
  EXPECT_TRUE(WaitUntil([&] { return pair.a.peer->txBytes() >= wire_a + data->size(); }));
  EXPECT_EQ(pair.a.peer->txBytes(), wire_a + data->size());
  EXPECT_TRUE(WaitUntil([&] { return pair.b.peer->txBytes() >= 22u + 92u; }));
  EXPECT_EQ(pair.b.peer->txBytes(), 22u + 92u);
}

TEST(HandshakeWireTest, PlainInitiationWithObfuscationOff) {
  Pair pair(false);
  pair.Handshake();
  std::optional<Bytes> init = pair.relay.from_a.Pop();
  ASSERT_TRUE(init.has_value());
  ASSERT_EQ(init->size(), 148u);
  EXPECT_EQ(GetU32LE(init->data()), 1u);
  std::optional<Bytes> response = pair.relay.from_b.Pop();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->size(), 92u);
  EXPECT_EQ(GetU32LE(response->data()), 2u);
}

TEST(TransportTest, KeepaliveIsA32ByteMessageThatReachesNoTun) {
  Pair pair(false);
  pair.Handshake();
  while (pair.relay.from_a.Pop(0ms)) {
  }
  const uint64_t rx = pair.b.peer->rxBytes();
  const int writes = pair.b.tun->Writes();
  pair.b.log.Clear();
  pair.a.peer->SendKeepalive();
  std::optional<Bytes> ka = pair.relay.from_a.Pop();
  ASSERT_TRUE(ka.has_value());
  EXPECT_EQ(ka->size(), 32u);
  EXPECT_EQ(GetU32LE(ka->data()), 4u);
  EXPECT_TRUE(pair.b.log.WaitFor("Receiving keepalive packet"));
  EXPECT_TRUE(WaitUntil([&] { return pair.b.peer->rxBytes() >= rx + 32; }));
  EXPECT_EQ(pair.b.peer->rxBytes(), rx + 32);
  EXPECT_EQ(pair.b.tun->Writes(), writes);
}

TEST(TransportTest, ReplayedMessageIsDropped) {
  Pair pair(false);
  pair.Handshake();
  while (pair.relay.from_a.Pop(0ms)) {
  }
  pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", 1));
  std::optional<Bytes> wire = pair.relay.from_a.Pop();
  ASSERT_TRUE(wire.has_value());
  ASSERT_TRUE(pair.b.tun->from_engine.Pop().has_value());
  const uint64_t rx = pair.b.peer->rxBytes();

  pair.relay.ReplayToB(*wire);
  pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", 2));
  std::optional<Bytes> next = pair.b.tun->from_engine.Pop();
  ASSERT_TRUE(next.has_value());
  // Had the replay got through, it would have arrived first with seq 1.
  EXPECT_EQ(Seq(*next), 2u);
  EXPECT_EQ(pair.b.peer->rxBytes(), rx + wire->size());
  EXPECT_EQ(pair.b.tun->from_engine.Size(), 0u);
}

TEST(TransportTest, DisallowedInnerSourceOrBadLengthIsNotWritten) {
  Pair pair(false);
  pair.Handshake();
  pair.b.log.Clear();
  pair.a.tun->Inject(IPv4("10.0.0.99", "10.0.0.2", 1));
  pair.a.tun->Inject(IPv6("fd00::99", "fd00::2", 2));
  Bytes too_long = IPv4("10.0.0.1", "10.0.0.2", 3);
  too_long[2] = 0x01;  // total length 256 > 100
  pair.a.tun->Inject(too_long);
  Bytes v6_too_long = IPv6("fd00::1", "fd00::2", 4);
  v6_too_long[4] = 0xff;  // 40 + 65535 overflows 16 bits and the plaintext
  v6_too_long[5] = 0xff;
  pair.a.tun->Inject(v6_too_long);
  pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", 5));

  std::optional<Bytes> got = pair.b.tun->from_engine.Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Seq(*got), 5u);
  EXPECT_EQ(pair.b.log.Count("IPv4 packet with disallowed source address from " + pair.b.peer->String()), 1u);
  EXPECT_EQ(pair.b.log.Count("IPv6 packet with disallowed source address from " + pair.b.peer->String()), 1u);
}

TEST(TunReaderTest, UnroutableAndMalformedPacketsAreDropped) {
  Pair pair(false);
  pair.Handshake();
  pair.a.log.Clear();
  pair.a.tun->Inject(IPv4("10.0.0.1", "10.9.9.9", 1));  // no peer
  pair.a.tun->Inject(Bytes(19, 0x45));                 // short IPv4
  pair.a.tun->Inject(Bytes(39, 0x60));                 // short IPv6
  pair.a.tun->Inject(Bytes(60, 0x50));                 // version 5
  pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", 2));
  std::optional<Bytes> got = pair.b.tun->from_engine.Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Seq(*got), 2u);
  EXPECT_EQ(pair.a.log.Count("Received packet with unknown IP version"), 1u);
}

TEST(TunReaderTest, ReadFailureClosesTheDevice) {
  LogCapture log;
  auto t = std::make_unique<FakeTun>();
  FakeTun* tun = t.get();
  std::unique_ptr<Device> dev = NewDevice(std::move(t), conn::NewStdNetBind(), log.logger(), true);
  // Closing the TUN file under a live device: the reader fails, the device
  // closes itself, and no failure line is written for an already closed file.
  ASSERT_FALSE(tun->Close());
  ASSERT_TRUE(dev->Wait().WaitFor(kWait));
  EXPECT_TRUE(dev->isClosed());
  EXPECT_EQ(log.Count("Failed to read packet from TUN device"), 0u);
  EXPECT_EQ(log.Count("Routine: TUN reader - stopped"), 1u);
}

// Builds one container of IPv4 packets the way the TUN reader does.
QueueOutboundElementsContainer* Container(Device& dev, const std::vector<Bytes>& packets) {
  QueueOutboundElementsContainer* c = DeviceTestPeer::pool(dev).GetOutboundElementsContainer();
  for (const Bytes& p : packets) {
    QueueOutboundElement* e = DeviceTestPeer::pool(dev).NewOutboundElement();
    std::memcpy(e->buffer->data.data() + MessageTransportOffsetContent, p.data(), p.size());
    e->packet = std::span<uint8_t>(e->buffer->data).subspan(MessageTransportOffsetContent, p.size());
    c->elems.push_back(e);
  }
  return c;
}

void AllowHandshakeNow(Peer& peer) {
  WriterLock l(peer.handshake().mutex);
  peer.handshake().lastSentHandshake = PeerTestPeer::host(peer).MonoNow() - 6s;
}

TEST(StagingTest, FullStagedQueueDropsTheOldestBatch) {
  // A peer without an endpoint cannot complete a handshake, so batches stay.
  Node a(false, "10.0.0.1", "fd00::1");
  NoisePrivateKey other;
  ASSERT_FALSE(newPrivateKey(&other));
  ASSERT_FALSE(a.dev->IpcSet("public_key=" + Hex(other.publicKey().data(), 32) + "\nallowed_ip=10.0.0.2/32\n"));
  std::shared_ptr<Peer> peer = a.dev->LookupPeer(other.publicKey());
  ASSERT_NE(peer, nullptr);
  for (uint32_t i = 0; i <= QueueStagedSize; i++) {
    peer->StagePackets(Container(*a.dev, {IPv4("10.0.0.1", "10.0.0.2", i)}));
  }
  EXPECT_EQ(PeerTestPeer::queue(*peer).staged.Len(), QueueStagedSize);
  auto oldest = PeerTestPeer::queue(*peer).staged.TryTake();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(Seq(Bytes((*oldest)->elems[0]->packet.begin(), (*oldest)->elems[0]->packet.end())), 1u);
  DeviceTestPeer::pool(*a.dev).ReleaseOutbound(*oldest);
  peer->FlushStagedPackets();
  EXPECT_EQ(PeerTestPeer::queue(*peer).staged.Len(), 0u);
  EXPECT_EQ(DeviceTestPeer::pool(*a.dev).outboundElementsContainer.Count(), 0u);
}

// Two staged batches of one flow taken by two threads at once (two TUN
// readers of the peer, or a reader and a finished handshake), the first
// taker delayed between its take and the lane: the first batch still
// enters the lane, and reaches the other side, first.
std::atomic<bool> first_take_delayed{false};
void DelayFirstTake() {
  if (!first_take_delayed.exchange(true)) std::this_thread::sleep_for(50ms);
}

TEST(StagingTest, BatchesTakenByTwoThreadsEnterTheLaneInStagedOrder) {
  Pair pair(false);
  pair.Handshake();
  Peer& peer = *pair.a.peer;
  first_take_delayed = false;
  PeerTestPeer::stagedTakeHook(peer) = DelayFirstTake;
  peer.StagePackets(Container(*pair.a.dev, {IPv4("10.0.0.1", "10.0.0.2", 1)}));
  peer.StagePackets(Container(*pair.a.dev, {IPv4("10.0.0.1", "10.0.0.2", 2)}));
  std::thread first([&] { peer.SendStagedPackets(); });
  ASSERT_TRUE(WaitUntil([] { return first_take_delayed.load(); }));
  std::thread second([&] { peer.SendStagedPackets(); });
  first.join();
  second.join();
  PeerTestPeer::stagedTakeHook(peer) = nullptr;
  for (uint32_t want : {1u, 2u}) {
    std::optional<Bytes> got = pair.b.tun->from_engine.Pop();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Seq(*got), want);
  }
}

TEST(StagingTest, CounterLimitMidBatchRestagesTheRestAndRekeys) {
  Pair pair(false);
  pair.Handshake();
  std::shared_ptr<Keypair> old = pair.a.peer->keypairs().Current();
  ASSERT_NE(old, nullptr);
  old->sendNonce.store(RejectAfterNonce - 2);
  AllowHandshakeNow(*pair.a.peer);
  // The responder refuses an initiation whose timestamp is not newer than
  // the last one (and initiations less than 20 ms apart); the timestamp is
  // coarse, so let it move on.
  std::this_thread::sleep_for(100ms);
  pair.a.log.Clear();

  pair.a.peer->StagePackets(Container(*pair.a.dev, {IPv4("10.0.0.1", "10.0.0.2", 1), IPv4("10.0.0.1", "10.0.0.2", 2),
                                                    IPv4("10.0.0.1", "10.0.0.2", 3), IPv4("10.0.0.1", "10.0.0.2", 4)}));
  pair.a.peer->SendStagedPackets();
  for (uint32_t want = 1; want <= 4; want++) {
    std::optional<Bytes> got = pair.b.tun->from_engine.Pop();
    ASSERT_TRUE(got.has_value()) << "packet " << want;
    EXPECT_EQ(Seq(*got), want);
  }
  EXPECT_EQ(pair.a.log.Count("Sending handshake initiation"), 1u);
  EXPECT_NE(pair.a.peer->keypairs().Current(), old);
  EXPECT_EQ(old->sendNonce.load(), RejectAfterNonce);
}

TEST(HandshakeWireTest, SecondInitiationWithinRekeyTimeoutSendsNothing) {
  Pair pair(false);
  pair.Handshake();
  PeerTestPeer::timers(*pair.a.peer).handshakeAttempts.store(7);
  pair.a.log.Clear();
  EXPECT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  EXPECT_EQ(PeerTestPeer::timers(*pair.a.peer).handshakeAttempts.load(), 0u);
  EXPECT_EQ(pair.a.log.Count("Sending handshake initiation"), 0u);
}

TEST(HandshakeWireTest, WithoutEndpointJunkFailureStopsTheInitiation) {
  struct Case {
    bool obfuscate;
    const char* line;
    bool retransmit_armed;
  };
  for (const Case& c : {Case{true, "Failed to send junk packets: no known endpoint for peer", false},
                        Case{false, "Failed to send handshake initiation: no known endpoint for peer", true}}) {
    Node a(c.obfuscate, "10.0.0.1", "fd00::1");
    NoisePrivateKey other;
    ASSERT_FALSE(newPrivateKey(&other));
    ASSERT_FALSE(a.dev->IpcSet("public_key=" + Hex(other.publicKey().data(), 32) + "\nallowed_ip=10.0.0.2/32\n"));
    std::shared_ptr<Peer> peer = a.dev->LookupPeer(other.publicKey());
    ASSERT_NE(peer, nullptr);
    AllowHandshakeNow(*peer);
    EXPECT_TRUE(peer->SendHandshakeInitiation(false));
    EXPECT_EQ(a.log.Count(c.line), 1u) << c.line;
    EXPECT_EQ(PeerTestPeer::timers(*peer).retransmitHandshake.IsPending(), c.retransmit_armed) << c.line;
  }
}

// Under load an initiation without a valid MAC2 is answered with a cookie
// reply (64 bytes, no prefix) and not consumed; the retry carries the
// cookie's MAC2 and completes the handshake.
TEST(HandshakeWireTest, UnderLoadCookieReplyThenHandshake) {
  Pair pair(true);
  DeviceTestPeer::rate(*pair.b.dev).underLoadUntil.store(std::numeric_limits<int64_t>::max());
  pair.a.tun->Inject(IPv4("10.0.0.1", "10.0.0.2", 1));
  std::optional<Bytes> reply = pair.relay.from_b.Pop();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 64u);
  EXPECT_EQ(GetU32LE(reply->data()), 55u);
  EXPECT_TRUE(pair.b.log.WaitFor("Sending cookie response for denied handshake message for 127.0.0.1:"));
  EXPECT_TRUE(pair.a.log.WaitFor("Receiving cookie response from 127.0.0.1:"));
  EXPECT_EQ(pair.b.log.Count("Received handshake initiation"), 0u);
  EXPECT_EQ(pair.b.peer->txBytes(), 0u);  // cookie replies are not counted

  AllowHandshakeNow(*pair.a.peer);
  std::this_thread::sleep_for(100ms);  // a newer timestamp, as above
  EXPECT_FALSE(pair.a.peer->SendHandshakeInitiation(true));
  std::optional<Bytes> got = pair.b.tun->from_engine.Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Seq(*got), 1u);
}

// A bind whose one receive function fails with a fixed error until closed.
class FailingBind : public conn::Bind {
 public:
  explicit FailingBind(Error err) : err_(std::move(err)) {}
  int BatchSize() override { return 1; }
  Error Close() override {
    closed_.store(true);
    return Error();
  }
  std::string GetOffloadInfo() override { return ""; }
  conn::OpenResult Open(uint16_t port) override {
    closed_.store(false);
    conn::ReceiveFunc fn;
    fn.name = "v4";
    fn.fn = [this](std::span<const std::span<uint8_t>>, std::span<int>,
                   std::span<std::shared_ptr<conn::Endpoint>>) -> conn::RecvResult {
      return {0, closed_.load() ? conn::ErrNetClosed() : err_};
    };
    return {{fn}, 40000, Error()};
  }
  conn::EndpointResult ParseEndpoint(std::string_view text) override { return conn::ParseStdNetEndpoint(text); }
  Error Send(std::span<const std::span<const uint8_t>>, const conn::Endpoint&) override { return Error(); }
  Error SetMark(uint32_t) override { return Error(); }

 private:
  const Error err_;
  std::atomic<bool> closed_{false};
};

TEST(ReceiveTaskTest, RetriesTemporaryErrorsTenTimes) {
  struct Case {
    Error err;
    size_t failure_lines;
  };
  for (const Case& c : {Case{Error::FromErrno("recvmmsg", EAGAIN), 11}, Case{Error::FromErrno("recvmmsg", EBADF), 1},
                        Case{conn::ErrNetClosed(), 0}}) {
    LogCapture log;
    std::unique_ptr<Device> dev =
        NewDevice(std::make_unique<FakeTun>(), std::make_unique<FailingBind>(c.err), log.logger(), true);
    DeviceTestPeer::SetReceiveRetryDelay(*dev, std::chrono::milliseconds(1));
    ASSERT_FALSE(dev->Up());
    ASSERT_TRUE(log.WaitFor("Routine: receive incoming v4 - stopped")) << c.err.message();
    EXPECT_EQ(log.Count("Failed to receive v4 packet: " + c.err.message()), c.failure_lines) << c.err.message();
  }
}

// Classification of received datagrams, sent straight to one device from a
// plain socket. After each case a marker datagram with a known log line is
// sent; the receive task handles datagrams in order, so once the marker is
// logged the case has been classified.
struct ClassCase {
  const char* name;
  bool obfuscate;
  size_t size;
  size_t TypeAt;
  uint32_t type;
  const char* expect;  // a line the case must produce ("" for none)
  const char* reject;  // a line it must not produce
};

class ClassificationTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassificationTest, Datagram) {
  const ClassCase& c = GetParam();
  Node node(c.obfuscate, "10.0.0.2", "fd00::2");
  LogCapture* log = &node.log;
  uint16_t port;
  int fd = UdpSocket(&port);
  log->Clear();

  Bytes d(c.size, 0x11);
  PutU32LE(d.data() + c.TypeAt, c.type);
  SendTo(fd, node.port, d);
  // Marker: obfuscation off, type 9 is unknown; on, 50 bytes of type 7 is
  // in no size table and not transport.
  Bytes marker(50, 0);
  PutU32LE(marker.data(), c.obfuscate ? 7 : 9);
  SendTo(fd, node.port, marker);
  ASSERT_TRUE(log->WaitFor(c.obfuscate ? "ASec: Received message with unknown type" : "unknown type: 9"));
  if (*c.expect) {
    EXPECT_TRUE(log->WaitFor(c.expect)) << c.expect;
  }
  if (*c.reject) {
    EXPECT_EQ(log->Count(c.reject), 0u) << c.reject;
  }
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassificationTest,
    ::testing::Values(
        // Obfuscation off: type word at byte 0, exact handshake sizes.
        ClassCase{"InitiationReachesHandshakeWorker", false, 148, 0, 1, "Received packet with invalid mac1", ""},
        ClassCase{"InitiationWrongSizeDroppedSilently", false, 149, 0, 1, "", "invalid mac1"},
        ClassCase{"ResponseReachesHandshakeWorker", false, 92, 0, 2, "Received packet with invalid mac1", ""},
        ClassCase{"UnknownTypeLogged", false, 40, 0, 5, "Received message with unknown type: 5", ""},
        ClassCase{"ShortDatagramIgnored", false, 31, 0, 1, "", "unknown type: 1"},
        ClassCase{"TransportWithUnknownIndexDroppedSilently", false, 64, 0, 4, "", "unknown type: 4"},
        // Obfuscation on: s1 = 11 and h1 = 33, so initiations are 159 bytes
        // with 33 at byte 11; responses 114 bytes with 44 at byte 22.
        ClassCase{"PrefixedInitiation", true, 159, 11, 33,
                  "assumedMsgType=33, msgType=33, junkSize=11", "lined up"},
        ClassCase{"PrefixedResponse", true, 114, 22, 44, "Received packet with invalid mac1", "lined up"},
        ClassCase{"TransportOfInitiationSize", true, 159, 0, 66, "Transport packet lined up with another msg type",
                  "invalid mac1"},
        ClassCase{"DefaultTypeNoLongerHandshake", true, 148, 0, 1, "", "invalid mac1"},
        ClassCase{"CookieReplyForUnknownIndexIgnored", true, 64, 0, 55, "assumedMsgType=55, msgType=55",
                  "Receiving cookie response"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tervane::device
