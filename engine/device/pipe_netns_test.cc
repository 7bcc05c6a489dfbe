// The device's TLS pipe with real sockets. Each test runs in a network
// namespace of its own, so the fixed pipe ports (51820, 51822) cannot clash
// with anything else on the host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/base64.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine/conn/conn.h"
#include "engine/device/core_test_fakes.h"
#include "engine/device/device.h"
#include "engine/device/device_test_peer.h"
#include "engine/noise/noise_types.h"
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"
#include "engine/tls/pipe/server.h"

namespace tervane::device {
namespace {

using namespace std::chrono_literals;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A get reports keys in Base64; sets take them in hex.
std::string Base64(const uint8_t* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), p, n));
  return out;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Binds a socket of `type` to 0.0.0.0:port; returns the descriptor or -1.
int BindV4(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PortFree(int type, uint16_t port) {
  int fd = BindV4(type, port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool TcpConnects(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // With nothing listening, a connect whose ephemeral source port happens to
  // be the port asked for meets itself (simultaneous open) and succeeds;
  // the test's ports lie in the ephemeral range. That is no listener.
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_port == a.sin_port) ok = false;
  close(fd);
  return ok;
}

// A device with a real UDP bind and a TUN that carries nothing.
struct Node {
  Node() {
    NoisePrivateKey sk;
    EXPECT_FALSE(newPrivateKey(&sk));
    NoisePublicKey pk = sk.publicKey();
    priv_hex = Hex(sk.data(), 32);
    pub_hex = Hex(pk.data(), 32);
    pub_b64 = Base64(pk.data(), 32);
    dev = NewDevice(std::make_unique<core_fakes::FakeTun>(), conn::NewStdNetBind(), log.logger(),
                    /*udp=*/true);
    Set("private_key=" + priv_hex + "\n");
  }
  void Set(const std::string& text) {
    Error err = dev->IpcSet(text);
    EXPECT_FALSE(err) << err.message() << "\nfor:\n" << text;
  }
  std::string Get() {
    std::string out;
    EXPECT_FALSE(dev->IpcGet(&out));
    return out;
  }
  // The value of `key` in the section of the peer `peer_b64` ("" if none).
  std::string PeerValue(const std::string& peer_b64, const std::string& key) {
    std::istringstream in(Get());
    std::string line;
    bool in_peer = false;
    while (std::getline(in, line)) {
      if (line.rfind("public_key=", 0) == 0) in_peer = line == "public_key=" + peer_b64;
      if (in_peer && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
  }
  std::shared_ptr<pipe::Server> Pipe() {
    return DeviceTestPeer::tls_pipe(*dev);
  }
  bool HasErrorStartingWith(const std::string& prefix) {
    for (const auto& e : log.Errors())
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }

  core_fakes::LogCapture log;
  std::string priv_hex, pub_hex, pub_b64;
  std::unique_ptr<Device> dev;
};

// Every test gets a fresh network namespace with loopback up; the thread
// goes back to the host's namespace afterwards. Threads the test starts
// inherit the namespace of the thread that creates them.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_ns_ < 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    close(fd);
  }
  void TearDown() override {
    if (host_ns_ >= 0) {
      EXPECT_EQ(setns(host_ns_, CLONE_NEWNET), 0);
      close(host_ns_);
    }
  }

 private:
  int host_ns_ = -1;
};

TEST_F(PipeTest, ServerSidePipeFollowsTheBind) {
  Node s;
  s.Set("listen_port=51822\nis_tcp=true\nis_server=true\n");
  EXPECT_EQ(s.Pipe(), nullptr) << "no pipe while the device is down";
  ASSERT_FALSE(s.dev->Up());

  auto first = s.Pipe();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->String(), "tls://0.0.0.0:51822 <-> udp://127.0.0.1:51822");
  EXPECT_TRUE(TcpConnects(51822));
  EXPECT_EQ(s.log.Count("Starting TLS pipe, isServer: true, localAddr: 0.0.0.0:51822, "
                        "destAddr: 127.0.0.1:51822"),
            1);

  ASSERT_FALSE(s.dev->Down());
  EXPECT_FALSE(TcpConnects(51822)) << "the pipe must stop with the bind";
  EXPECT_EQ(s.Pipe(), first) << "a stopped pipe stays in place until the next start";

  ASSERT_FALSE(s.dev->Up());
  auto second = s.Pipe();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(TcpConnects(51822));

  // A port change is a bind update: the pipe moves with the UDP port.
  s.Set("listen_port=51830\n");
  EXPECT_TRUE(WaitFor([&] { return TcpConnects(51830); }));
  EXPECT_FALSE(TcpConnects(51822));
}

TEST_F(PipeTest, UdpModeNeverStartsAPipe) {
  for (const char* is_tcp : {"false", "TRUE", "1", ""}) {
    SCOPED_TRACE(is_tcp);
    Node n;
    Node remote;
    n.Set(std::string("listen_port=51822\nis_server=true\nis_tcp=") + is_tcp + "\n");
    ASSERT_FALSE(n.dev->Up());
    n.Set("public_key=" + remote.pub_hex + "\nendpoint=127.0.0.1:51830\n");
    EXPECT_EQ(n.Pipe(), nullptr);
    EXPECT_FALSE(TcpConnects(51822));
    EXPECT_EQ(n.PeerValue(remote.pub_b64, "endpoint"), "127.0.0.1:51830");
  }
}

TEST_F(PipeTest, TakenTcpPortFailsTheBindUpdate) {
  int squatter = BindV4(SOCK_STREAM, 51822);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(listen(squatter, 1), 0);

  Node s;
  s.Set("listen_port=51822\nis_tcp=true\nis_server=true\n");
  EXPECT_TRUE(s.dev->Up()) << "the bind update must fail with the pipe";
  EXPECT_TRUE(s.HasErrorStartingWith("Failed to start the TLS server: "));
  EXPECT_EQ(s.Pipe(), nullptr);
  EXPECT_TRUE(PortFree(SOCK_DGRAM, 51822)) << "the UDP bind must be closed again";
  close(squatter);
}

// The whole client path: a peer's datagrams go to the client's pipe, over
// TLS to the server's pipe, and into the server's engine, which sees the
// client by its TCP address.
TEST_F(PipeTest, HandshakeThroughThePipeAndPipeReplacement) {
  Node s, c;
  s.dev->SetPipePassword("pw0123456789abcdefghi");
  c.dev->SetPipePassword("pw0123456789abcdefghi");
  s.Set("listen_port=51822\nis_tcp=true\nis_server=true\npublic_key=" + c.pub_hex + "\n");
  ASSERT_FALSE(s.dev->Up());

  c.Set("listen_port=51821\nis_tcp=true\nis_server=false\nserver_ip_port=127.0.0.1:51822\n");
  ASSERT_FALSE(c.dev->Up());
  // Any valid endpoint is replaced by the local pipe port.
  c.Set("public_key=" + s.pub_hex + "\nendpoint=192.0.2.7:443\npersistent_keepalive_interval=1\n");
  EXPECT_EQ(c.PeerValue(s.pub_b64, "endpoint"), "127.0.0.1:51820");
  auto first = c.Pipe();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->String(), "udp://127.0.0.1:51820 <-> tls://127.0.0.1:51822");

  EXPECT_TRUE(WaitFor([&] { return c.PeerValue(s.pub_b64, "state") == "connected"; }))
      << c.Get();
  std::string seen = s.PeerValue(c.pub_b64, "endpoint");
  EXPECT_EQ(seen.rfind("127.0.0.1:", 0), 0u) << seen;

  // A second peer, here without an endpoint, takes over the one pipe port;
  // the first peer's keepalives keep reaching the server through it.
  NoisePrivateKey other;
  ASSERT_FALSE(newPrivateKey(&other));
  NoisePublicKey other_pub = other.publicKey();
  const std::string other_hex = Hex(other_pub.data(), 32);
  const std::string other_b64 = Base64(other_pub.data(), 32);
  c.Set("public_key=" + other_hex + "\n");
  auto second = c.Pipe();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(c.PeerValue(other_b64, "endpoint"), "127.0.0.1:51820");
  auto peer = c.dev->LookupPeer(other_pub);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->isRunning());

  const long before = std::stol(s.PeerValue(c.pub_b64, "rx_bytes"));
  EXPECT_TRUE(WaitFor([&] { return std::stol(s.PeerValue(c.pub_b64, "rx_bytes")) > before; }))
      << s.Get();
}

// A new listen port on the client side rebinds, which stops the pipe with
// the bind; the pipe comes back for the running peer without a restart.
TEST_F(PipeTest, ClientPipeFollowsTheBind) {
  Node s, c;
  s.Set("listen_port=51822\nis_tcp=true\nis_server=true\npublic_key=" + c.pub_hex + "\n");
  ASSERT_FALSE(s.dev->Up());
  c.Set("listen_port=51821\nis_tcp=true\nis_server=false\nserver_ip_port=127.0.0.1:51822\n");
  ASSERT_FALSE(c.dev->Up());
  c.Set("public_key=" + s.pub_hex + "\nendpoint=127.0.0.1:51822\npersistent_keepalive_interval=1\n");
  EXPECT_TRUE(WaitFor([&] { return c.PeerValue(s.pub_b64, "state") == "connected"; })) << c.Get();
  auto first = c.Pipe();
  ASSERT_NE(first, nullptr);

  c.Set("listen_port=51825\n");
  auto second = c.Pipe();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(c.PeerValue(s.pub_b64, "endpoint"), "127.0.0.1:51820");
  const long before = std::stol(s.PeerValue(c.pub_b64, "rx_bytes"));
  EXPECT_TRUE(WaitFor([&] { return std::stol(s.PeerValue(c.pub_b64, "rx_bytes")) > before; })) << s.Get();
}

// UDP sockets open in this thread's network namespace (IPv4 and IPv6).
int UdpSockets() {
  int n = 0;
  for (const char* f : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) n++;
  }
  return n;
}

// In pipe mode the pipe is the transport: neither side opens a UDP socket
// (so a client may even listen on the pipe's old loopback port), and a bind
// update switches a running pair to UDP and back.
TEST_F(PipeTest, PipeModeOpensNoUdpSocketAndSwitchesWithTheBind) {
  Node s, c;
  s.Set("listen_port=51822\nis_tcp=true\nis_server=true\npublic_key=" + c.pub_hex +
        "\npersistent_keepalive_interval=1\n");
  ASSERT_FALSE(s.dev->Up());
  c.Set("listen_port=51820\nis_tcp=true\nis_server=false\nserver_ip_port=127.0.0.1:51822\n");
  ASSERT_FALSE(c.dev->Up());
  c.Set("public_key=" + s.pub_hex + "\nendpoint=127.0.0.1:51822\npersistent_keepalive_interval=1\n");
  EXPECT_TRUE(WaitFor([&] { return c.PeerValue(s.pub_b64, "state") == "connected"; })) << c.Get();
  EXPECT_EQ(UdpSockets(), 0);

  auto rx_grows = [&](Node& n, const std::string& peer) {
    const long before = std::stol(n.PeerValue(peer, "rx_bytes"));
    return WaitFor([&] { return std::stol(n.PeerValue(peer, "rx_bytes")) > before; });
  };
  // To UDP: both rebind, the client's peer gets a real endpoint again.
  s.Set("is_tcp=false\nlisten_port=51823\n");
  c.Set("is_tcp=false\nlisten_port=51821\nreplace_peers=true\npublic_key=" + s.pub_hex +
        "\nendpoint=127.0.0.1:51823\npersistent_keepalive_interval=1\n");
  EXPECT_GT(UdpSockets(), 0);
  EXPECT_FALSE(TcpConnects(51822)) << "the pipe stops with the bind";
  EXPECT_TRUE(rx_grows(s, c.pub_b64)) << s.Get();

  // And back to the pipe.
  s.Set("is_tcp=true\nlisten_port=51822\n");
  // The client's pipe starts with its peer, as on a first configuration.
  c.Set("is_tcp=true\nlisten_port=51820\nreplace_peers=true\npublic_key=" + s.pub_hex +
        "\nendpoint=127.0.0.1:51822\npersistent_keepalive_interval=1\n");
  EXPECT_EQ(c.PeerValue(s.pub_b64, "endpoint"), "127.0.0.1:51820");
  EXPECT_EQ(UdpSockets(), 0);
  EXPECT_TRUE(rx_grows(s, c.pub_b64)) << s.Get();
  EXPECT_TRUE(rx_grows(c, s.pub_b64)) << c.Get();
}

}  // namespace
}  // namespace tervane::device
