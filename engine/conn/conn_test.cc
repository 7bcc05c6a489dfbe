#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/conn/std_net_bind.h"

namespace tervane::conn {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Options of a one-lane bind (one socket per family) moving n datagrams per
// system call.
StdNetBindOptions Batch(int n) {
  StdNetBindOptions o;
  o.batch_size = n;
  o.lanes = 1;
  return o;
}

std::vector<uint8_t> Bytes(const DstBytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

struct EndpointCase {
  const char* text;
  const char* want_string;  // DstToString
  const char* want_hex;     // DstToBytes, hex
};

TEST(EndpointTest, TextAndByteForms) {
  const EndpointCase cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", "c00002016cca"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", "20010db8000000000000000000000001bb01"},
      {"[fe80::1%en0]:51820", "[fe80::1%en0]:51820", "fe800000000000000000000000000001656e306cca"},
      {"[::ffff:192.0.2.1]:51820", "[::ffff:192.0.2.1]:51820", "00000000000000000000ffffc00002016cca"},
      // RFC 5952: lower case, the first of equally long zero runs, no
      // compression of a single zero group, no dotted form unless mapped.
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1", "20010db8000000000001000000000001" "0100"},
      {"[2001:db8:0:0:a:0:0:0]:1", "[2001:db8:0:0:a::]:1", "20010db800000000000a000000000000" "0100"},
      {"[2001:db8:0:1:1:1:1:1]:2", "[2001:db8:0:1:1:1:1:1]:2", "20010db8000000010001000100010001" "0200"},
      {"[::102:304]:1", "[::102:304]:1", "00000000000000000000000001020304" "0100"},
      {"[1::]:1", "[1::]:1", "00010000000000000000000000000000" "0100"},
      {"[::]:0", "[::]:0", "00000000000000000000000000000000" "0000"},
      {"[::1]:65535", "[::1]:65535", "00000000000000000000000000000001" "ffff"},
      {"0.0.0.0:0", "0.0.0.0:0", "000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [ep, err] = ParseStdNetEndpoint(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ep->DstToString(), c.want_string);
    EXPECT_EQ(Bytes(ep->DstToBytes()), Hex(c.want_hex));
    EXPECT_EQ(ep->SrcToString(), "");
    EXPECT_FALSE(ep->SrcIP().IsValid());
    // The text form parses back to the same endpoint.
    auto [again, err2] = ParseStdNetEndpoint(ep->DstToString());
    ASSERT_FALSE(err2);
    EXPECT_EQ(again->DstIP(), ep->DstIP());
  }
}

TEST(EndpointTest, ParseRejects) {
  const char* bad[] = {
      "example.com:51820",     // host names are not resolved
      "localhost:51820",       //
      "2001:db8::1:443",       // IPv6 without brackets
      "192.0.2.1:65536",       // port above 65535
      "192.0.2.1:-1",          //
      "192.0.2.1: 80",         //
      "192.0.2.1:",            // no port
      "192.0.2.1",             //
      ":80",                   // no address
      "[192.0.2.1]:80",        // brackets around IPv4
      "192.0.2.1%eth0:80",     // zone on IPv4
      "[fe80::1%]:80",         // empty zone
      "[::1]80",               // missing colon after bracket
      "[::1:80",               //
      "192.0.2.01:80",         // leading zero
      "1.2.3:80",              //
      "[fe80::1%aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]:1",  // zone too long
      "",
  };
  for (const char* text : bad) {
    auto [ep, err] = ParseStdNetEndpoint(text);
    EXPECT_TRUE(err) << "accepted " << text;
    EXPECT_EQ(ep, nullptr);
  }
}

TEST(EndpointTest, MappedAddressIsIPv6) {
  auto [ep, err] = ParseStdNetEndpoint("[::ffff:192.0.2.1]:1");
  ASSERT_FALSE(err);
  EXPECT_TRUE(ep->DstIP().Is6());
  EXPECT_TRUE(ep->DstIP().Is4In6());
  EXPECT_EQ(ep->DstIP().Unmap().ToString(), "192.0.2.1");
}

TEST(ErrorsTest, NamedErrors) {
  EXPECT_EQ(ErrBindAlreadyOpen().message(), "bind is already open");
  Error retry = Error::New("sendmsg: invalid argument");
  Error gso = NewErrUDPGSODisabled("0.0.0.0:51822", retry);
  EXPECT_EQ(gso.message(), "disabled UDP GSO on 0.0.0.0:51822, NIC(s) may not support checksum offload");
  Error got;
  EXPECT_TRUE(IsUDPGSODisabled(Wrapf(gso, "send: {}", gso), &got));
  EXPECT_TRUE(got == retry);
  EXPECT_FALSE(IsUDPGSODisabled(retry));
  EXPECT_TRUE(IsTemporary(Error::FromErrno("recvmsg", EINTR)));
  EXPECT_FALSE(IsTemporary(Error::FromErrno("recvmsg", EBADF)));
  EXPECT_FALSE(IsTemporary(ErrNetClosed()));
}

TEST(BindTest, BatchSizeSetting) {
  const struct {
    int option;
    int want;
  } cases[] = {{1, 1}, {16, 16}, {1000, IdealBatchSize}, {0, IdealBatchSize}, {-3, IdealBatchSize}};
  for (const auto& c : cases) {
    EXPECT_EQ(NewStdNetBind(Batch(c.option))->BatchSize(), c.want) << c.option;
  }
  EXPECT_EQ(NewDefaultBind()->BatchSize(), IdealBatchSize);
}

TEST(BindTest, OffloadInfo) {
  auto b = NewDefaultBind();
  EXPECT_EQ(b->GetOffloadInfo(), "ipv4TxOffload: false, ipv4RxOffload: false\nipv6TxOffload: false, ipv6RxOffload: false");
}

std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

TEST(BindTest, OpenCloseReopen) {
  EXPECT_EQ(NewDefaultBind()->Lanes(), DefaultLanes());
  for (int lanes : {1, 3}) {
    SCOPED_TRACE(lanes);
    StdNetBindOptions o;
    o.lanes = lanes;
    auto b = NewStdNetBind(o);
    std::set<int> before = OpenFds();
    auto [fns, port, err] = b->Open(0);
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(port, 0);
    // A receive function per lane and family: v4, v4-1, ..., v6, v6-1, ...
    ASSERT_EQ(fns.size(), 2u * lanes);
    EXPECT_EQ(PrettyName(fns[0]), "v4");
    EXPECT_EQ(PrettyName(fns[lanes]), "v6");
    if (lanes > 1) {
      EXPECT_EQ(PrettyName(fns[lanes + 1]), "v6-1");
    }
    // Every descriptor the bind opened is close-on-exec.
    for (int fd : OpenFds()) {
      if (before.count(fd) || fcntl(fd, F_GETFD) < 0) continue;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }

    auto second = b->Open(0);
    EXPECT_TRUE(second.err.Is(ErrBindAlreadyOpen()));
    EXPECT_EQ(second.err.message(), "bind is already open");

    ASSERT_FALSE(b->Close());
    EXPECT_FALSE(b->Close());  // closing a closed bind succeeds
    EXPECT_EQ(OpenFds(), before) << "descriptors left open";
    // The same port is free again for both families.
    auto again = b->Open(port);
    ASSERT_FALSE(again.err) << again.err.message();
    EXPECT_EQ(again.port, port);
    EXPECT_EQ(again.fns.size(), 2u * lanes);
    if (geteuid() == 0) {
      EXPECT_FALSE(b->SetMark(0x51));  // SO_MARK needs CAP_NET_ADMIN
    }
    ASSERT_FALSE(b->Close());
    EXPECT_FALSE(b->SetMark(1));  // nothing open: nothing to do
  }
}

TEST(BindTest, BusyPortIsReported) {
  int fd;
  uint16_t busy;
  ASSERT_FALSE(ListenNet(AF_INET, 0, &fd, &busy));
  auto b = NewDefaultBind();
  auto r = b->Open(busy);
  EXPECT_EQ(r.err.sys_errno(), EADDRINUSE);
  close(fd);
  // Nothing stayed open, so the bind opens normally afterwards.
  auto ok = b->Open(busy);
  EXPECT_FALSE(ok.err) << ok.err.message();
}

// A listen hook that fails chosen calls and counts them.
struct FakeListen {
  int v4_errno = 0;        // error for every IPv4 listen
  int v6_errno = 0;        // error for IPv6 listens ...
  int v6_failures = 1000;  // ... this many times
  std::atomic<int> v4_calls{0}, v6_calls{0};

  StdNetBindOptions Options() {
    StdNetBindOptions o = Batch(IdealBatchSize);
    o.listen = [this](int family, uint16_t port, int* fd, uint16_t* bound) -> Error {
      if (family == AF_INET) {
        v4_calls++;
        if (v4_errno) return Error::FromErrno("listen udp4", v4_errno);
      } else {
        if (v6_calls++ < v6_failures && v6_errno) return Error::FromErrno("listen udp6", v6_errno);
      }
      return ListenNet(family, port, fd, bound);
    };
    return o;
  }
};

TEST(BindTest, MissingFamilies) {
  {
    FakeListen f{.v6_errno = EAFNOSUPPORT};
    StdNetBind b(f.Options());
    auto [fns, port, err] = b.Open(0);
    ASSERT_FALSE(err);
    ASSERT_EQ(fns.size(), 1u);
    EXPECT_EQ(fns[0].name, "v4");
    EXPECT_NE(port, 0);
    // IPv4-mapped addresses need the IPv6 socket.
    auto [mapped, perr] = b.ParseEndpoint("[::ffff:127.0.0.1]:9");
    ASSERT_FALSE(perr);
    uint8_t x = 0;
    std::span<const uint8_t> one[] = {std::span<const uint8_t>(&x, 1)};
    EXPECT_EQ(b.Send(one, *mapped).sys_errno(), EAFNOSUPPORT);
    auto [v4, perr4] = b.ParseEndpoint(fmt::format("127.0.0.1:{}", port));
    EXPECT_FALSE(b.Send(one, *v4));
  }
  {
    FakeListen f{.v4_errno = EAFNOSUPPORT};
    StdNetBind b(f.Options());
    auto [fns, port, err] = b.Open(0);
    ASSERT_FALSE(err);
    ASSERT_EQ(fns.size(), 1u);
    EXPECT_EQ(fns[0].name, "v6");
    EXPECT_NE(port, 0);
  }
  {
    FakeListen f{.v4_errno = EAFNOSUPPORT, .v6_errno = EAFNOSUPPORT};
    StdNetBind b(f.Options());
    EXPECT_EQ(b.Open(0).err.sys_errno(), EAFNOSUPPORT);
  }
}

TEST(BindTest, WildcardPortRetriesWhenIPv6PortIsTaken) {
  std::set<int> before = OpenFds();
  {
    FakeListen f{.v6_errno = EADDRINUSE, .v6_failures = 3};
    StdNetBind b(f.Options());
    auto r = b.Open(0);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.fns.size(), 2u);
    EXPECT_EQ(f.v4_calls, 4);
    EXPECT_EQ(f.v6_calls, 4);
  }
  {
    FakeListen f{.v6_errno = EADDRINUSE};
    StdNetBind b(f.Options());
    auto r = b.Open(0);
    EXPECT_EQ(r.err.sys_errno(), EADDRINUSE);
    EXPECT_EQ(f.v6_calls, 101);  // the first try and 100 retries
  }
  {
    // A fixed port is not retried.
    FakeListen f{.v6_errno = EADDRINUSE};
    StdNetBind b(f.Options());
    int fd;
    uint16_t port;
    ASSERT_FALSE(ListenNet(AF_INET, 0, &fd, &port));
    close(fd);
    EXPECT_EQ(b.Open(port).err.sys_errno(), EADDRINUSE);
    EXPECT_EQ(f.v6_calls, 1);
    // and the IPv4 socket was closed again: its port is free.
    ASSERT_FALSE(ListenNet(AF_INET, port, &fd, &port));
    close(fd);
  }
  EXPECT_EQ(OpenFds(), before) << "descriptors leaked";
}

// Two binds on loopback: one sends, the other receives.
class LoopbackTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    rx_ = NewStdNetBind(Batch(GetParam()));
    tx_ = NewStdNetBind(Batch(GetParam()));
    auto r = rx_->Open(0);
    ASSERT_FALSE(r.err) << r.err.message();
    rx_fns_ = std::move(r.fns);
    rx_port_ = r.port;
    auto t = tx_->Open(0);
    ASSERT_FALSE(t.err) << t.err.message();
    tx_fns_ = std::move(t.fns);
    tx_port_ = t.port;
  }

  std::shared_ptr<Endpoint> Ep(const std::string& text) {
    auto [ep, err] = tx_->ParseEndpoint(text);
    EXPECT_FALSE(err) << err.message();
    return ep;
  }

  // Receives `want` datagrams with `fn` into fresh buffers.
  std::vector<std::pair<std::string, std::shared_ptr<Endpoint>>> Receive(const ReceiveFunc& fn, size_t want) {
    const int batch = rx_->BatchSize();
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs;
    for (auto& s : storage) bufs.emplace_back(s);
    std::vector<int> sizes(batch);
    std::vector<std::shared_ptr<Endpoint>> eps(batch);
    std::vector<std::pair<std::string, std::shared_ptr<Endpoint>>> got;
    while (got.size() < want) {
      auto [n, err] = fn(bufs, sizes, eps);
      if (err) {
        ADD_FAILURE() << err.message();
        break;
      }
      EXPECT_GE(n, 1);
      EXPECT_LE(n, batch);
      for (int i = 0; i < n; i++) {
        got.emplace_back(std::string(bufs[i].begin(), bufs[i].begin() + sizes[i]), eps[i]);
      }
    }
    return got;
  }

  std::unique_ptr<Bind> rx_, tx_;
  std::vector<ReceiveFunc> rx_fns_, tx_fns_;
  uint16_t rx_port_ = 0, tx_port_ = 0;
};

TEST_P(LoopbackTest, SendsInOrderOnBothFamilies) {
  const struct {
    const char* host;
    size_t fn;  // receive function index: 0 v4, 1 v6
  } families[] = {{"127.0.0.1", 0}, {"[::1]", 1}};
  for (const auto& fam : families) {
    SCOPED_TRACE(fam.host);
    // 300 datagrams: more than one system call's worth in batch mode.
    std::vector<std::string> payloads;
    for (int i = 0; i < 300; i++) payloads.push_back(fmt::format("datagram {} {}", fam.host, i));
    std::vector<std::span<const uint8_t>> bufs;
    for (auto& p : payloads) bufs.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    auto ep = Ep(fmt::format("{}:{}", fam.host, rx_port_));
    ASSERT_FALSE(tx_->Send(bufs, *ep));
    auto got = Receive(rx_fns_[fam.fn], payloads.size());
    ASSERT_EQ(got.size(), payloads.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, payloads[i]);
      ASSERT_NE(got[i].second, nullptr);
      EXPECT_EQ(got[i].second->DstToString(), fmt::format("{}:{}", fam.host, tx_port_));
    }
    // An IPv4 sender on the IPv4 socket has a 4-byte address.
    EXPECT_EQ(got[0].second->DstIP().bytes().size(), fam.fn == 0 ? 4u : 16u);
  }
}

// Runs of equal-sized datagrams (what a tunnel sends for a bulk transfer)
// may travel segmented and glued together inside the kernel; they must come
// out as the same datagrams in the same order, also when the receiver takes
// them a few at a time.
TEST_P(LoopbackTest, EqualSizedRunsArriveAsSentDatagrams) {
  if (GetParam() > 1) {
    // Both offloads are in every kernel this runs on.
    EXPECT_EQ(rx_->GetOffloadInfo(),
              "ipv4TxOffload: true, ipv4RxOffload: true\nipv6TxOffload: true, ipv6RxOffload: true");
  } else {
    EXPECT_EQ(rx_->GetOffloadInfo(),
              "ipv4TxOffload: false, ipv4RxOffload: false\nipv6TxOffload: false, ipv6RxOffload: false");
  }
  std::vector<std::string> payloads;
  for (int i = 0; i < 150; i++) {
    // 1000-byte datagrams, a short one every 70, and an empty one.
    size_t size = i % 70 == 69 ? 300 : 1000;
    if (i == 100) size = 0;
    std::string p(size, static_cast<char>('a' + i % 26));
    if (size >= 4) p.replace(0, 4, fmt::format("{:04d}", i));
    payloads.push_back(p);
  }
  std::vector<std::span<const uint8_t>> bufs;
  for (auto& p : payloads) bufs.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  auto ep = Ep(fmt::format("127.0.0.1:{}", rx_port_));
  ASSERT_FALSE(tx_->Send(bufs, *ep));

  std::vector<std::vector<uint8_t>> storage(7, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> rbufs(storage.begin(), storage.end());
  std::vector<int> sizes(storage.size());
  std::vector<std::shared_ptr<Endpoint>> eps(storage.size());
  std::vector<std::string> got;
  while (got.size() < payloads.size()) {
    auto [n, err] = rx_fns_[0](rbufs, sizes, eps);
    ASSERT_FALSE(err) << err.message();
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; i++) {
      got.emplace_back(rbufs[i].begin(), rbufs[i].begin() + sizes[i]);
      if (sizes[i] > 0) {
        EXPECT_EQ(eps[i]->DstToString(), fmt::format("127.0.0.1:{}", tx_port_));
      }
    }
  }
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], payloads[i]) << i;
}

// Glued runs that follow each other are received straight into the
// caller's buffers; runs of another size, a datagram larger than the last
// size and runs larger than the buffers given still come out as sent.
TEST_P(LoopbackTest, GluedRunsOneAfterAnotherArriveAsSent) {
  if (GetParam() == 1) GTEST_SKIP() << "no offload with one datagram per call";
  struct Round {
    size_t size, count;
    size_t buffers;  // the receiver's
  };
  const Round rounds[] = {{1000, 20, 128}, {1000, 40, 128}, {1000, 50, 7},  {500, 30, 128},
                          {1400, 1, 128},  {1000, 50, 128}, {64, 60, 128},  {64, 60, 128}};
  auto ep = Ep(fmt::format("127.0.0.1:{}", rx_port_));
  int seq = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(fmt::format("{} x {} into {}", r.count, r.size, r.buffers));
    std::vector<std::string> sent;
    for (size_t i = 0; i < r.count; i++) {
      std::string p(r.size, static_cast<char>('a' + seq % 26));
      p.replace(0, 4, fmt::format("{:04d}", seq++ % 10000));
      sent.push_back(p);
    }
    std::vector<std::span<const uint8_t>> out;
    for (const auto& p : sent) out.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    ASSERT_FALSE(tx_->Send(out, *ep));
    std::vector<std::vector<uint8_t>> store(r.buffers, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(r.buffers);
    std::vector<std::shared_ptr<Endpoint>> eps(r.buffers);
    std::vector<std::string> got;
    while (got.size() < sent.size()) {
      auto [n, err] = rx_fns_[0](bufs, sizes, eps);
      ASSERT_FALSE(err) << err.message();
      for (int i = 0; i < n; i++) {
        got.emplace_back(store[i].begin(), store[i].begin() + sizes[i]);
        ASSERT_NE(eps[i], nullptr);
        EXPECT_EQ(eps[i]->DstToString(), fmt::format("127.0.0.1:{}", tx_port_));
      }
    }
    EXPECT_EQ(got, sent);
  }
}

TEST_P(LoopbackTest, ZeroLengthDatagramKeepsEndpointSlot) {
  auto ep = Ep(fmt::format("127.0.0.1:{}", rx_port_));
  std::span<const uint8_t> empty[] = {std::span<const uint8_t>()};
  ASSERT_FALSE(tx_->Send(empty, *ep));
  std::vector<uint8_t> storage(64);
  std::span<uint8_t> bufs[] = {storage};
  int sizes[] = {-1};
  auto marker = std::make_shared<StdNetEndpoint>();
  std::shared_ptr<Endpoint> eps[] = {marker};
  auto [n, err] = rx_fns_[0](bufs, sizes, eps);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(sizes[0], 0);
  EXPECT_EQ(eps[0], marker);
}

TEST_P(LoopbackTest, ConcurrentSendersAndCloseWakesReceivers) {
  constexpr int kThreads = 4, kEach = 50;
  auto ep = Ep(fmt::format("127.0.0.1:{}", rx_port_));
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string p = fmt::format("{}:{}", t, i);
        std::span<const uint8_t> one[] = {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size())};
        EXPECT_FALSE(tx_->Send(one, *ep));
      }
    });
  }
  auto got = Receive(rx_fns_[0], kThreads * kEach);
  for (auto& s : senders) s.join();
  // Per sender, datagrams arrive in the order sent.
  std::vector<int> next(kThreads, 0);
  for (auto& [payload, from] : got) {
    int t = payload[0] - '0';
    EXPECT_EQ(payload, fmt::format("{}:{}", t, next[t]++));
  }

  // Receivers blocked on both sockets return the closed-socket error.
  std::vector<Error> errs(2);
  std::vector<std::thread> receivers;
  for (size_t i = 0; i < 2; i++) {
    receivers.emplace_back([&, i] {
      std::vector<uint8_t> storage(64);
      std::span<uint8_t> bufs[] = {storage};
      int sizes[1];
      std::shared_ptr<Endpoint> eps[1];
      errs[i] = rx_fns_[i](bufs, sizes, eps).err;
    });
  }
  ASSERT_FALSE(rx_->Close());
  for (auto& r : receivers) r.join();
  for (auto& e : errs) EXPECT_TRUE(e.Is(ErrNetClosed())) << e.message();
  // Later calls fail the same way; sends on the closed bind find no socket.
  std::vector<uint8_t> storage(64);
  std::span<uint8_t> bufs[] = {storage};
  int sizes[1];
  std::shared_ptr<Endpoint> eps[1];
  EXPECT_TRUE(rx_fns_[0](bufs, sizes, eps).err.Is(ErrNetClosed()));
  std::span<const uint8_t> one[] = {std::span<const uint8_t>(storage.data(), 1)};
  EXPECT_EQ(rx_->Send(one, *ep).sys_errno(), EAFNOSUPPORT);
}

INSTANTIATE_TEST_SUITE_P(BatchAndSingle, LoopbackTest, ::testing::Values(IdealBatchSize, 1),
                         [](const auto& info) { return info.param == 1 ? "Single" : "Batch"; });

// Lanes: several sockets share the port. Every sender's datagrams arrive on
// one lane, in order; when a lane's socket closes while the others carry
// traffic, its receive function ends, its senders move to the other lanes
// and sends on it go out through another socket.
TEST(BindLanesTest, SendersStayOnOneLaneAndMoveWhenItCloses) {
  StdNetBindOptions o;
  o.lanes = 4;
  auto rx = NewStdNetBind(o);
  auto opened = rx->Open(0);
  ASSERT_FALSE(opened.err) << opened.err.message();
  ASSERT_EQ(rx->Lanes(), 4);
  std::vector<const ReceiveFunc*> v4;
  for (const auto& fn : opened.fns) {
    if (fn.name.rfind("v4", 0) == 0) v4.push_back(&fn);
  }
  ASSERT_EQ(v4.size(), 4u);
  EXPECT_EQ(v4[0]->name, "v4");
  // A second bind on the port still finds it busy.
  EXPECT_EQ(NewStdNetBind(o)->Open(opened.port).err.sys_errno(), EADDRINUSE);

  struct Seen {
    uint16_t from;
    int round;
    int seq;
  };
  std::mutex seen_mu;  // the readers add, the test looks while they run
  std::vector<std::vector<Seen>> seen(4);
  std::atomic<int> total{0};
  std::vector<Error> ended(4);
  std::vector<std::thread> readers;
  for (size_t lane = 0; lane < 4; lane++) {
    readers.emplace_back([&, lane] {
      std::vector<std::vector<uint8_t>> store(IdealBatchSize, std::vector<uint8_t>(256));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<int> sizes(store.size());
      std::vector<std::shared_ptr<Endpoint>> eps(store.size());
      for (;;) {
        auto [n, err] = (*v4[lane])(bufs, sizes, eps);
        if (err) {
          ended[lane] = err;
          return;
        }
        for (int i = 0; i < n; i++) {
          std::string text(store[i].begin(), store[i].begin() + sizes[i]);
          auto* ep = dynamic_cast<StdNetEndpoint*>(eps[i].get());
          std::lock_guard<std::mutex> l(seen_mu);
          seen[lane].push_back({ep->addr_port().port(), text[0] - '0', std::stoi(text.substr(2))});
          total.fetch_add(1);
        }
      }
    });
  }

  constexpr int kSenders = 16, kEach = 100;
  std::vector<std::unique_ptr<Bind>> txs;
  std::vector<uint16_t> tx_ports;
  for (int s = 0; s < kSenders; s++) {
    txs.push_back(NewStdNetBind(Batch(1)));
    auto t = txs.back()->Open(0);
    ASSERT_FALSE(t.err) << t.err.message();
    tx_ports.push_back(t.port);
  }
  EndpointResult parsed = ParseStdNetEndpoint(fmt::format("127.0.0.1:{}", opened.port));
  ASSERT_FALSE(parsed.err);
  std::shared_ptr<Endpoint> dst = parsed.ep;
  auto send_round = [&](int round) {
    for (int k = 0; k < kEach; k++) {
      for (auto& tx : txs) {
        std::string text = fmt::format("{} {}", round, k);
        std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        ASSERT_FALSE(tx->Send(std::span<const std::span<const uint8_t>>(&b, 1), *dst));
      }
    }
  };
  auto wait_for = [&](int want) {
    for (int i = 0; i < 2000 && total.load() < want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(total.load(), want);
  };
  send_round(0);
  wait_for(kSenders * kEach);

  // Close the lane that carries the first sender, while traffic goes on.
  int closed = -1;
  std::unique_lock<std::mutex> looking(seen_mu);
  for (int lane = 0; lane < 4 && closed < 0; lane++) {
    for (const Seen& x : seen[lane]) {
      if (x.from == tx_ports[0]) closed = lane;
    }
  }
  looking.unlock();
  ASSERT_GE(closed, 0);
  std::thread more([&] { send_round(1); });
  EXPECT_FALSE(static_cast<StdNetBind*>(rx.get())->CloseLane(closed));
  more.join();
  readers[static_cast<size_t>(closed)].join();
  EXPECT_TRUE(ended[static_cast<size_t>(closed)].Is(ErrNetClosed()));
  send_round(2);
  // Round 1 loses what was queued on the closing socket; round 2 all arrives.
  auto round2_seen = [&] {
    std::lock_guard<std::mutex> l(seen_mu);
    int r2 = 0;
    for (int lane = 0; lane < 4; lane++) {
      if (lane == closed) continue;
      for (const Seen& x : seen[lane]) r2 += x.round == 2;
    }
    return r2;
  };
  for (int i = 0; i < 2000 && round2_seen() < kSenders * kEach; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  EXPECT_FALSE(rx->Close());
  for (size_t lane = 0; lane < 4; lane++) {
    if (readers[lane].joinable()) readers[lane].join();
  }

  std::set<int> used;
  std::map<std::pair<uint16_t, int>, int> lane_of, next;
  int round2 = 0;
  for (int lane = 0; lane < 4; lane++) {
    for (const Seen& x : seen[lane]) {
      // Round 1 ran while the lane closed: its senders may have moved
      // midway, and what the closing socket held is gone.
      if (x.round == 1) continue;
      auto key = std::make_pair(x.from, x.round);
      auto [it, fresh] = lane_of.emplace(key, lane);
      EXPECT_EQ(it->second, lane) << "sender " << x.from << " on two lanes";
      EXPECT_EQ(x.seq, next[key]) << "sender " << x.from << " out of order";
      next[key] = x.seq + 1;
      used.insert(lane);
      if (x.round == 2) {
        round2++;
        EXPECT_NE(lane, closed);
      }
    }
  }
  EXPECT_GT(used.size(), 1u) << "all senders on one lane";
  EXPECT_EQ(round2, kSenders * kEach);
}

// Send with the first lane closed uses another socket of the port.
TEST(BindLanesTest, SendOnClosedLaneUsesAnother) {
  StdNetBindOptions o;
  o.lanes = 2;
  StdNetBind tx(o);
  auto t = tx.Open(0);
  ASSERT_FALSE(t.err);
  auto rx = NewStdNetBind(Batch(1));
  auto r = rx->Open(0);
  ASSERT_FALSE(r.err);
  auto [dst, perr] = ParseStdNetEndpoint(fmt::format("127.0.0.1:{}", r.port));
  ASSERT_FALSE(perr);
  ASSERT_FALSE(tx.CloseLane(0));
  const uint8_t byte = 7;
  std::span<const uint8_t> b(&byte, 1);
  ASSERT_FALSE(tx.Send(std::span<const std::span<const uint8_t>>(&b, 1), *dst));
  std::vector<uint8_t> buf(16);
  std::span<uint8_t> bufs[] = {buf};
  int sizes[1];
  std::shared_ptr<Endpoint> eps[1];
  auto [n, err] = r.fns[0](bufs, sizes, eps);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(eps[0]->DstToString(), fmt::format("127.0.0.1:{}", t.port));
  ASSERT_FALSE(tx.CloseLane(1));
  EXPECT_TRUE(tx.Send(std::span<const std::span<const uint8_t>>(&b, 1), *dst).Is(ErrNetClosed()));
}

}  // namespace
}  // namespace tervane::conn
