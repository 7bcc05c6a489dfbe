// The Linux TUN device against the real kernel, inside a network namespace
// that the test creates and deletes. Needs root and /dev/net/tun.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/tun/tun.h"

namespace tervane::tun {
namespace {

using namespace std::chrono_literals;

constexpr int kOffset = 16;  // the engine's offset of the packet in a buffer

class TunNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) return;
    ns_ = "tvtun" + std::to_string(getpid());
    if (Sh("ip netns add " + ns_) != 0) {
      ns_.clear();
      return;
    }
    Sh("ip -n " + ns_ + " link set lo up");
  }
  static void TearDownTestSuite() {
    if (!ns_.empty()) Sh("ip netns delete " + ns_);
    ns_.clear();
  }
  void SetUp() override {
    if (ns_.empty()) GTEST_SKIP() << "needs root, /dev/net/tun and ip netns";
  }

  static int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  static int Ip(const std::string& args) { return Sh("ip -n " + ns_ + " " + args); }

  // Runs `fn` on a thread that has entered the namespace; threads it starts
  // and sockets it creates live there too.
  static void InNetns(const std::function<void()>& fn) {
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << strerror(errno);
      close(fd);
      fn();
    });
    t.join();
  }

  static std::string ns_;
};
std::string TunNetnsTest::ns_;

// Closes the device if the test has not finished in time, so that a missing
// packet fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Device* dev) : thread_([this, dev] {
      if (!done_.WaitFor(20s)) (void)dev->Close();  // the test fails on what it misses
    }) {}
  ~Watchdog() {
    done_.Notify();
    thread_.join();
  }

 private:
  Signal done_;
  std::thread thread_;
};

uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A buffer holding an IPv4 UDP packet at kOffset.
std::vector<uint8_t> UDP4(const char* src, const char* dst, uint16_t sport, uint16_t dport, std::string_view data) {
  std::vector<uint8_t> b(kOffset + 28 + data.size());
  uint8_t* ip = b.data() + kOffset;
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<uint16_t>(28 + data.size()));
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  inet_pton(AF_INET, src, ip + 12);
  inet_pton(AF_INET, dst, ip + 16);
  Put16(ip + 10, Checksum(ip, 20));
  uint8_t* udp = ip + 20;
  Put16(udp, sport);
  Put16(udp + 2, dport);
  Put16(udp + 4, static_cast<uint16_t>(8 + data.size()));
  std::memcpy(udp + 8, data.data(), data.size());  // checksum 0: none
  return b;
}

// A buffer holding an IPv6 UDP packet at kOffset (with its checksum).
std::vector<uint8_t> UDP6(const char* src, const char* dst, uint16_t sport, uint16_t dport, std::string_view data) {
  size_t ulen = 8 + data.size();
  std::vector<uint8_t> b(kOffset + 40 + ulen);
  uint8_t* ip = b.data() + kOffset;
  ip[0] = 0x60;
  Put16(ip + 4, static_cast<uint16_t>(ulen));
  ip[6] = IPPROTO_UDP;
  ip[7] = 64;
  inet_pton(AF_INET6, src, ip + 8);
  inet_pton(AF_INET6, dst, ip + 24);
  uint8_t* udp = ip + 40;
  Put16(udp, sport);
  Put16(udp + 2, dport);
  Put16(udp + 4, static_cast<uint16_t>(ulen));
  std::memcpy(udp + 8, data.data(), data.size());
  std::vector<uint8_t> pseudo(ip + 8, ip + 40);
  uint8_t tail[8] = {0, 0, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0, 0, IPPROTO_UDP};
  pseudo.insert(pseudo.end(), tail, tail + 8);
  pseudo.insert(pseudo.end(), udp, udp + ulen);
  uint16_t sum = Checksum(pseudo.data(), pseudo.size());
  Put16(udp + 6, sum == 0 ? 0xffff : sum);
  return b;
}

// A UDP socket bound to addr:port in the calling thread's namespace.
int BoundUDP(int family, const char* addr, uint16_t port) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, addr, &s->sin_addr);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &s->sin6_addr);
    len = sizeof *s;
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  return fd;
}

void SendTo(int fd, int family, const char* addr, uint16_t port, std::string_view data) {
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, addr, &s->sin_addr);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &s->sin6_addr);
    len = sizeof *s;
  }
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
            static_cast<ssize_t>(data.size()))
      << strerror(errno);
}

// Waits until `want` shows up on the events queue; returns everything taken.
std::vector<Event> WaitEvent(Device* dev, Event want) {
  std::vector<Event> seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = dev->Events().TryTake()) {
      seen.push_back(*e);
      if (*e == want) return seen;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ADD_FAILURE() << "event " << want << " not seen";
  return seen;
}

// Brings utun9 up with 10.77.0.1/24 and fd77::1/64.
void Configure(const std::function<int(const std::string&)>& ip) {
  ASSERT_EQ(ip("addr add 10.77.0.1/24 dev utun9"), 0);
  ASSERT_EQ(ip("addr add fd77::1/64 dev utun9 nodad"), 0);
  ASSERT_EQ(ip("link set utun9 up"), 0);
}

TEST_F(TunNetnsTest, NamesAndNameFile) {
  InNetns([] {
    {
      auto [dev, err] = CreateTUN("utun9", 1280);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(dev->Name().name, "utun9");
      EXPECT_EQ(dev->MTU().mtu, 1280);
      EXPECT_EQ(dev->BatchSize(), 128);
      EXPECT_TRUE(fcntl(dev->File(), F_GETFD) & FD_CLOEXEC);
    }
    {
      // What follows the number is ignored.
      auto [dev, err] = CreateTUN("utun7abc", 0);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(dev->Name().name, "utun7");
    }
    char dir[] = "/tmp/tvtunXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/name";
    CreateOptions opts;
    opts.name_file = file;
    {
      // A numbered name does not write the file.
      auto [dev, err] = CreateTUN("utun9", 1280, opts);
      ASSERT_FALSE(err);
      EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
    {
      auto [dev, err] = CreateTUN("utun", 1280, opts);
      ASSERT_FALSE(err) << err.message();
      std::string name = dev->Name().name;
      EXPECT_EQ(name.rfind("utun", 0), 0u);
      EXPECT_GT(name.size(), 4u);
      std::ifstream in(file);
      std::stringstream content;
      content << in.rdbuf();
      EXPECT_EQ(content.str(), name + "\n");
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0400u);
    }
    unlink(file.c_str());
    rmdir(dir);
  });
}

// With and without virtio headers (offload): the same packets either way.
TEST_F(TunNetnsTest, PacketsBothWays) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    InNetns([offload] {
      CreateOptions opts;
      opts.offload = offload;
      opts.lanes = 1;  // Read sees every packet
      auto [dev, err] = CreateTUN("utun9", 1280, opts);
      ASSERT_FALSE(err) << err.message();
      Watchdog dog(dev.get());
      Configure(Ip);

      // Out of the host: datagrams routed into utun9 come out of Read with the
      // packet at the offset.
      const struct {
        int family;
        const char* from;
        const char* to;
        int version;
      } outs[] = {{AF_INET, "10.77.0.1", "10.77.0.2", 4}, {AF_INET6, "fd77::1", "fd77::2", 6}};
      for (const auto& o : outs) {
        SCOPED_TRACE(o.to);
        int s = BoundUDP(o.family, o.from, 0);
        std::string payload = std::string("hello over ") + o.to;
        SendTo(s, o.family, o.to, 6666, payload);
        std::vector<uint8_t> buf(kOffset + 2000, 0xee);
        std::span<uint8_t> bufs[] = {buf};
        int sizes[1] = {0};
        size_t hdr = o.version == 4 ? 28 : 48;
        bool found = false;
        while (!found) {
          auto [n, rerr] = dev->Read(bufs, sizes, kOffset);
          ASSERT_FALSE(rerr) << rerr.message();
          ASSERT_EQ(n, 1);
          // Skip whatever else the kernel sends (e.g. IPv6 router solicitations).
          if (buf[kOffset] >> 4 != o.version || sizes[0] != static_cast<int>(hdr + payload.size())) continue;
          found = std::string(buf.begin() + kOffset + hdr, buf.begin() + kOffset + sizes[0]) == payload;
        }
        // Only the headroom right before the packet may be used.
        EXPECT_EQ(buf[0], 0xee);
        close(s);
      }

      // A burst already queued comes back from one Read, in order, up to the
      // buffers given.
      {
        int s = BoundUDP(AF_INET, "10.77.0.1", 0);
        for (int i = 0; i < 20; i++) SendTo(s, AF_INET, "10.77.0.2", 6667, "burst " + std::to_string(i));
        std::vector<std::vector<uint8_t>> store(32, std::vector<uint8_t>(kOffset + 2000));
        std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
        std::vector<int> sizes(store.size());
        std::vector<std::string> got;
        int largest = 0;
        while (got.size() < 20) {
          auto [n, rerr] = dev->Read(bufs, sizes, kOffset);
          ASSERT_FALSE(rerr) << rerr.message();
          ASSERT_GE(n, 1);
          largest = std::max(largest, n);
          for (int i = 0; i < n; i++) {
            const uint8_t* p = store[i].data() + kOffset;
            if (p[0] >> 4 != 4 || sizes[i] <= 28) continue;
            got.emplace_back(p + 28, p + sizes[i]);
          }
        }
        EXPECT_GT(largest, 1);
        for (int i = 0; i < 20; i++) EXPECT_EQ(got[i], "burst " + std::to_string(i));
        close(s);
      }

      // Into the host: packets written to utun9 reach local sockets.
      int r4 = BoundUDP(AF_INET, "10.77.0.1", 5555);
      int r6 = BoundUDP(AF_INET6, "fd77::1", 5556);
      auto p4 = UDP4("10.77.0.2", "10.77.0.1", 1234, 5555, "four");
      auto p6 = UDP6("fd77::2", "fd77::1", 1234, 5556, "six");
      std::span<uint8_t> pkts[] = {p4, p6};
      auto [n, werr] = dev->Write(pkts, kOffset);
      ASSERT_FALSE(werr) << werr.message();
      EXPECT_EQ(n, 2);
      char got[64];
      ASSERT_EQ(recv(r4, got, sizeof got, 0), 4);
      EXPECT_EQ(std::string(got, 4), "four");
      ASSERT_EQ(recv(r6, got, sizeof got, 0), 3);
      EXPECT_EQ(std::string(got, 3), "six");

      // A packet that is neither IPv4 nor IPv6 stops the batch after the
      // packets before it.
      auto bad = UDP4("10.77.0.2", "10.77.0.1", 1234, 5555, "x");
      bad[kOffset] = 0x55;
      auto again = UDP4("10.77.0.2", "10.77.0.1", 1234, 5555, "again");
      std::span<uint8_t> mixed[] = {again, bad, p4};
      auto [m, merr] = dev->Write(mixed, kOffset);
      EXPECT_EQ(m, 1);
      EXPECT_EQ(merr.sys_errno(), EAFNOSUPPORT);
      ASSERT_EQ(recv(r4, got, sizeof got, 0), 5);
      EXPECT_EQ(dev->Write(pkts, 3).err.message(), "short buffer");
      close(r4);
      close(r6);
    });
  }
}

// A batch written as verified is not summed again by the kernel: a UDP
// checksum that is off still reaches the socket, while the same packet
// written plainly is dropped, as the kernel drops what fails its check.
TEST_F(TunNetnsTest, VerifiedWritesSkipTheKernelsCheck) {
  InNetns([] {
    auto [dev, err] = CreateTUN("utun9", 1280);
    ASSERT_FALSE(err) << err.message();
    Configure(Ip);
    int r = BoundUDP(AF_INET, "10.77.0.1", 5557);
    timeval tv{0, 300000};
    setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (bool verified : {false, true}) {
      SCOPED_TRACE(verified ? "verified" : "plain");
      auto pkt = UDP4("10.77.0.2", "10.77.0.1", 1234, 5557, "checked?");
      Put16(pkt.data() + kOffset + 26, 0x1234);  // not the packet's checksum
      std::span<uint8_t> bufs[] = {pkt};
      WriteOptions opts;
      opts.checksums_verified = verified;
      auto [n, werr] = dev->WriteBatch(bufs, kOffset, opts);
      ASSERT_FALSE(werr) << werr.message();
      EXPECT_EQ(n, 1);
      char got[64];
      EXPECT_EQ(recv(r, got, sizeof got, 0), verified ? 8 : -1);
    }
    close(r);
  });
}

// Several lanes: the kernel spreads flows over the queues, each lane is
// read on its own, and every flow arrives whole and in order on one lane.
TEST_F(TunNetnsTest, LanesKeepEachFlowInOrder) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    InNetns([offload] {
      CreateOptions opts;
      opts.offload = offload;
      opts.lanes = 4;
      CreateResult created = CreateTUN("utun9", 1280, opts);
      ASSERT_FALSE(created.err) << created.err.message();
      Device* dev = created.device.get();
      ASSERT_EQ(dev->Lanes(), 4);
      Watchdog dog(dev);
      Configure(Ip);

      constexpr int kFlows = 16, kPerFlow = 50;
      struct Seen {
        uint16_t sport;
        int seq;
      };
      std::vector<std::vector<Seen>> seen(4);
      std::atomic<int> total{0};
      std::vector<std::thread> readers;
      for (int lane = 0; lane < 4; lane++) {
        readers.emplace_back([&, lane] {
          std::vector<std::vector<uint8_t>> store(128, std::vector<uint8_t>(kOffset + 1500));
          std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
          std::vector<int> sizes(store.size());
          for (;;) {
            auto [n, rerr] = dev->ReadLane(lane, bufs, sizes, kOffset);
            if (rerr) return;  // closed
            for (int i = 0; i < n; i++) {
              const uint8_t* p = store[i].data() + kOffset;
              if (p[0] >> 4 != 4 || p[9] != IPPROTO_UDP || sizes[i] <= 28 || (p[22] << 8 | p[23]) != 7000) continue;
              seen[lane].push_back({static_cast<uint16_t>(p[20] << 8 | p[21]),
                                    std::stoi(std::string(p + 28, p + sizes[i]))});
              total.fetch_add(1);
            }
          }
        });
      }
      std::vector<int> socks;
      for (int f = 0; f < kFlows; f++) socks.push_back(BoundUDP(AF_INET, "10.77.0.1", static_cast<uint16_t>(20000 + f)));
      for (int k = 0; k < kPerFlow; k++) {
        for (int s : socks) SendTo(s, AF_INET, "10.77.0.2", 7000, std::to_string(k));
      }
      for (int i = 0; i < 1000 && total.load() < kFlows * kPerFlow; i++) std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(dev->Close());
      for (auto& t : readers) t.join();
      for (int s : socks) close(s);

      std::map<uint16_t, int> lane_of_flow;
      std::map<uint16_t, int> next;
      std::set<int> used;
      for (int lane = 0; lane < 4; lane++) {
        for (const Seen& x : seen[lane]) {
          auto [it, fresh] = lane_of_flow.emplace(x.sport, lane);
          EXPECT_EQ(it->second, lane) << "flow " << x.sport << " on two lanes";
          EXPECT_EQ(x.seq, next[x.sport]++) << "flow " << x.sport;
          used.insert(lane);
        }
      }
      EXPECT_EQ(total.load(), kFlows * kPerFlow);
      EXPECT_EQ(lane_of_flow.size(), static_cast<size_t>(kFlows));
      EXPECT_GT(used.size(), 1u) << "all flows on one lane";
    });
  }
}

TEST_F(TunNetnsTest, InterfaceEvents) {
  InNetns([] {
    auto [dev, err] = CreateTUN("utun9", 1280);
    ASSERT_FALSE(err) << err.message();
    // The first report of a down interface is its MTU.
    auto first = WaitEvent(dev.get(), EventMTUUpdate);
    EXPECT_EQ(first, std::vector<Event>{EventMTUUpdate});

    ASSERT_EQ(Ip("link set utun9 up"), 0);
    auto up = WaitEvent(dev.get(), EventUp);
    for (Event e : up) EXPECT_NE(e, EventDown);

    ASSERT_EQ(Ip("link set utun9 mtu 1400"), 0);
    WaitEvent(dev.get(), EventMTUUpdate);
    EXPECT_EQ(dev->MTU().mtu, 1400);

    ASSERT_EQ(Ip("link set utun9 down"), 0);
    auto down = WaitEvent(dev.get(), EventDown);
    for (Event e : down) EXPECT_NE(e, EventUp);

    // After Close the queue ends.
    ASSERT_FALSE(dev->Close());
    while (dev->Events().TryTake()) {
    }
    EXPECT_EQ(dev->Events().Take(), std::nullopt);
  });
}

TEST_F(TunNetnsTest, CloseWakesReadAndActsOnce) {
  InNetns([] {
    CreateResult created = CreateTUN("utun9", 1280);
    ASSERT_FALSE(created.err) << created.err.message();
    Device* dev = created.device.get();
    Error read_err;
    std::thread reader([&] {
      std::vector<uint8_t> buf(kOffset + 2000);
      std::span<uint8_t> bufs[] = {buf};
      int sizes[1];
      // The interface is down: nothing arrives until Close.
      read_err = dev->Read(bufs, sizes, kOffset).err;
    });
    std::this_thread::sleep_for(50ms);  // let the reader block (not required)
    EXPECT_FALSE(dev->Close());
    reader.join();
    EXPECT_TRUE(read_err.Is(ErrClosed())) << read_err.message();
    EXPECT_FALSE(dev->Close());
    EXPECT_EQ(dev->File(), -1);

    // A deferred error comes out of the next Read before anything else.
    EXPECT_EQ(dev->Name().name, "utun9");  // queues "unable to find sysconn"
    std::vector<uint8_t> buf(kOffset + 100);
    std::span<uint8_t> bufs[] = {buf};
    int sizes[1];
    EXPECT_EQ(dev->Read(bufs, sizes, kOffset).err.message(), "unable to find sysconn for tunfile: file already closed");
    EXPECT_TRUE(dev->Read(bufs, sizes, kOffset).err.Is(ErrClosed()));
  });
}

// A Read that emptied the queue makes the next one wait before it reads:
// that wait must still end with the next packet, or with Close.
TEST_F(TunNetnsTest, ReadAfterAnEmptiedQueueWaitsForPacketOrClose) {
  InNetns([] {
    CreateOptions opts;
    opts.lanes = 1;
    // Not a structured binding: the lambdas below capture it.
    CreateResult created = CreateTUN("utun9", 1280, opts);
    ASSERT_FALSE(created.err) << created.err.message();
    Device* dev = created.device.get();
    Watchdog dog(dev);
    Configure(Ip);
    int s = BoundUDP(AF_INET, "10.77.0.1", 0);
    std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(kOffset + 2000));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(bufs.size());
    // Reads until a batch holds the datagram with `payload`; room for four
    // packets, so a batch ends on an empty queue.
    auto read_until = [&](std::string_view payload) {
      for (;;) {
        auto [n, rerr] = dev->Read(bufs, sizes, kOffset);
        if (rerr) return rerr;
        for (int i = 0; i < n; i++) {
          if (store[i][kOffset] >> 4 == 4 && sizes[i] == static_cast<int>(28 + payload.size()) &&
              std::string_view(reinterpret_cast<const char*>(store[i].data()) + kOffset + 28, payload.size()) == payload) {
            return Error();
          }
        }
      }
    };
    SendTo(s, AF_INET, "10.77.0.2", 6666, "first");
    ASSERT_FALSE(read_until("first"));
    std::thread later([&] {
      std::this_thread::sleep_for(50ms);  // let the reader wait (not required)
      SendTo(s, AF_INET, "10.77.0.2", 6666, "second");
    });
    EXPECT_FALSE(read_until("second"));
    later.join();
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(dev->Close());
    });
    EXPECT_TRUE(read_until("never").Is(ErrClosed()));
    closer.join();
    close(s);
  });
}

TEST_F(TunNetnsTest, BusyNameFails) {
  InNetns([] {
    auto [first, err] = CreateTUN("utun9", 1280);
    ASSERT_FALSE(err);
    auto [second, err2] = CreateTUN("utun9", 1280);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(err2) << "a second device on utun9";
  });
}

}  // namespace
}  // namespace tervane::tun
