/*
 * Runs the listener against real loopback sockets: Sender plays the remote peers, and the tests
 * act as the server that accepts, reads and replies. Calls expected to block run in std::async
 * tasks, and a 100 ms wait that times out is taken as proof that they are still waiting. Such a
 * future's destructor waits for its task, so each test releases the blocked call, by sending a
 * datagram or closing the listener, before it leaves the scope.
 */
#include "engine/tls/udp/listener.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "gtest/gtest.h"

namespace tervane::pipe {
namespace {

using namespace std::chrono_literals;

// Sender: a UDP socket on its own loopback port that sends to the listener.
class Sender {
 public:
  // Binding to port 0 lets the kernel pick a free port, so Senders alive at the same time have
  // different addresses and get separate connections.
  explicit Sender(const UdpAddr& to) : to_(to) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // Limits Recv to ten seconds, so a lost reply shows up as an empty string instead of a hang.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Sender() { ::close(fd_); }
  void Send(size_t len, uint8_t fill = 'x') {
    std::vector<uint8_t> d(len, fill);
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_.ss), to_.len),
              static_cast<ssize_t>(len));
  }
  std::string Recv() {
    char buf[2000];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, n);
  }

 private:
  UdpAddr to_;
  int fd_;
};

std::unique_ptr<Listener> MustListen() {
  auto [l, err] = Listener::Listen("udp", "127.0.0.1:0");
  EXPECT_FALSE(err) << err.message();
  // The explicit move is needed because a structured binding is not moved implicitly on return,
  // and a unique_ptr cannot be copied.
  return std::move(l);
}

// AcceptAsync runs Accept in the background so a test can check whether it
// has returned without blocking on it.
std::future<std::pair<std::shared_ptr<udpConn>, Error>> AcceptAsync(Listener& l) {
  return std::async(std::launch::async, [&l] { return l.Accept(); });
}

TEST(UdpListenerTest, OneConnectionPerSenderAndDatagramsStayWhole) {
  auto l = MustListen();
  Sender a(l->Addr()), b(l->Addr());
  a.Send(10, '1');
  a.Send(20, '2');
  b.Send(5, '3');
  // Connections come out in the order of each sender's first datagram, so this one belongs to a
  // although a sent twice.
  auto [ca, err] = l->Accept();
  ASSERT_FALSE(err);
  auto [cb, err2] = l->Accept();
  ASSERT_FALSE(err2);
  uint8_t buf[100];
  EXPECT_EQ(ca->Read(buf).n, 10u);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(ca->Read(buf).n, 20u);
  EXPECT_EQ(buf[0], '2');
  EXPECT_EQ(cb->Read(buf).n, 5u);
  EXPECT_EQ(cb->RemoteAddr().String().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(ca->RemoteAddr().String(), cb->RemoteAddr().String());
  // A write goes back to that sender only.
  const std::string reply = "pong";
  ASSERT_EQ(ca->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())).n, 4u);
  EXPECT_EQ(a.Recv(), "pong");
  // No third connection was made.
  auto pending = AcceptAsync(*l);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // Also releases the pending Accept, whose result is checked next.
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(pending.get().second.Is(ErrClosed()));
}

TEST(UdpListenerTest, LongDatagramOverSeveralReadsThenWaitsDespiteDeadline) {
  auto l = MustListen();
  Sender a(l->Addr());
  a.Send(3000, 'L');
  auto [c, err] = l->Accept();
  ASSERT_FALSE(err);
  uint8_t buf[1000];
  // Three reads of 1000 bytes use up the 3000-byte datagram exactly, so the read after them needs
  // a new one.
  for (int i = 0; i < 3; ++i) {
    IoResult r = c->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, 1000u);
  }
  // A deadline in the past has no effect: the next read waits for data.
  EXPECT_FALSE(c->SetReadDeadline(std::chrono::system_clock::time_point{}));
  auto next = std::async(std::launch::async, [&, conn = c] { return conn->Read(buf); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  a.Send(7, 'n');
  IoResult r = next.get();
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(buf[0], 'n');
}

TEST(UdpListenerTest, EmptyDatagramIgnoredAndClosedConnectionIsReplaced) {
  auto l = MustListen();
  Sender a(l->Addr());
  // recvfrom returns 0 for this datagram and the read loop skips it before any connection is made.
  a.Send(0);
  auto pending = AcceptAsync(*l);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  a.Send(3, 'a');
  auto [c1, err] = pending.get();
  ASSERT_FALSE(err);
  uint8_t buf[10];
  EXPECT_EQ(c1->Read(buf).n, 3u);
  EXPECT_FALSE(c1->Close());
  EXPECT_TRUE(c1->Read(buf).err.Is(ErrClosed()));
  // The table still holds the closed c1 under this address; the lookup sees that it is closed and
  // puts a new connection in its place.
  a.Send(4, 'b');
  auto [c2, err2] = l->Accept();
  ASSERT_FALSE(err2);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(c2->Read(buf).n, 4u);
  EXPECT_EQ(buf[0], 'b');
}

TEST(UdpListenerTest, CloseWakesWaitersAndIsIdempotent) {
  auto l = MustListen();
  Sender a(l->Addr());
  a.Send(1);
  auto [c, err] = l->Accept();
  ASSERT_FALSE(err);
  uint8_t buf[10];
  // Empties the queue, so that the next read has nothing to return and must wait.
  ASSERT_EQ(c->Read(buf).n, 1u);
  auto reader = std::async(std::launch::async, [&, conn = c] { return conn->Read(buf); });
  auto acceptor = AcceptAsync(*l);
  // Gives both tasks time to block. If one is late, it finds the closed flag set and still reports
  // ErrClosed.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(reader.get().err.Is(ErrClosed()));
  EXPECT_TRUE(acceptor.get().second.Is(ErrClosed()));
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(l->Accept().second.Is(ErrClosed()));
}

TEST(UdpListenerTest, CloseDoesNotDeadlockWithReadLoopOnFullQueue) {
  auto l = MustListen();
  Sender a(l->Addr());
  auto [c, err] = std::pair<std::shared_ptr<udpConn>, Error>();
  a.Send(1);
  std::tie(c, err) = l->Accept();
  ASSERT_FALSE(err);
  // Nobody reads: the connection's queue fills and the read loop blocks.
  for (size_t i = 0; i < kUdpQueueSize + 50; ++i) a.Send(8);
  std::this_thread::sleep_for(100ms);
  auto closed = std::async(std::launch::async, [&] { return l->Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
}

TEST(UdpListenerTest, ListenErrors) {
  // Without a port the address is rejected before a socket is opened.
  EXPECT_TRUE(Listener::Listen("udp", "127.0.0.1").second);
  EXPECT_TRUE(Listener::Listen("tcp", "127.0.0.1:0").second);
  auto l = MustListen();
  // The port is still held by l, so bind fails.
  EXPECT_TRUE(Listener::Listen("udp", l->Addr().String()).second);
}

}  // namespace
}  // namespace tervane::pipe
