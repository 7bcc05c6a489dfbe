#include "engine/tls/pipe/probe_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "engine/tls/pipe/loopback_testing.h"
#include "gtest/gtest.h"

namespace tervane::pipe {
namespace {

using namespace std::chrono_literals;
using loopback::LoopbackSocket;
using loopback::PortOf;

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int Dial(const std::string& addr) {
  int fd = LoopbackSocket(SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  return out;
}

// ClosedByPeer says whether the other end closed fd without sending more.
bool ClosedByPeer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// Ask sends one request to the proxy and returns all it answers.
std::string Ask(const std::string& addr, const std::string& target) {
  int fd = Dial(addr);
  if (fd < 0) return "";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: prober\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

// Site answers every request with "hello" and keeps the first line of each.
class Site {
 public:
  Site() : fd_(LoopbackSocket(SOCK_STREAM)) {
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (stop_) return;
        if (c < 0) continue;  // the socket's receive timeout
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, n);
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          lines_.push_back(req.substr(0, req.find("\r\n")));
        }
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Site() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Host() { return fmt::format("127.0.0.1:{}", PortOf(fd_)); }
  std::string LastLine() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.empty() ? "" : lines_.back();
  }

 private:
  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Running serves a proxy on a thread of its own until destroyed.
struct Running {
  explicit Running(const std::string& url) {
    auto [p, err] = ProbeProxy::Listen(url);
    EXPECT_FALSE(err) << err.message();
    proxy = std::move(p);
    if (proxy) served = std::async(std::launch::async, [this] { return proxy->Serve(); });
  }
  ~Running() {
    if (!proxy) return;
    proxy->Close();
    EXPECT_EQ(served.get().message(), "http: Server closed");
  }
  std::unique_ptr<ProbeProxy> proxy;
  std::future<Error> served;
};

TEST(ProbeProxyTest, JoinsPathsAndQueries) {
  Site site;
  struct Case {
    std::string site_path, target, forwarded;
  } cases[] = {
      {"/base?x=y", "/some/path?q=1", "GET /base/some/path?x=y&q=1 HTTP/1.1"},
      {"/base/", "/p", "GET /base/p HTTP/1.1"},
      {"", "/p?q=1", "GET /p?q=1 HTTP/1.1"},
      {"?x=y", "/", "GET /?x=y HTTP/1.1"},
  };
  for (const auto& c : cases) {
    Running r("http://" + site.Host() + c.site_path);
    ASSERT_TRUE(r.proxy);
    std::string out = Ask(r.proxy->Addr(), c.target);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(site.LastLine(), c.forwarded) << c.site_path << " " << c.target;
  }
}

TEST(ProbeProxyTest, UnreachableSiteGivesBadGateway) {
  int closed = LoopbackSocket(SOCK_STREAM);  // bound, never listening
  Running r(fmt::format("http://127.0.0.1:{}/", PortOf(closed)));
  ASSERT_TRUE(r.proxy);
  std::string out = Ask(r.proxy->Addr(), "/");
  ::close(closed);
  EXPECT_EQ(out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << out;
}

// Slow clients are served on the proxy's one loop: holding many of them
// adds no thread, a normal request still gets its answer, the cap refuses
// connections beyond it and Close cuts them all.
TEST(ProbeProxyTest, SlowClientsShareOneThread) {
  Site site;
  Running r("http://" + site.Host() + "/");
  ASSERT_TRUE(r.proxy);
  const std::string addr = r.proxy->Addr();
  // The first request also brings up the resolver's one thread.
  ASSERT_EQ(Ask(addr, "/").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const int before = Threads();

  std::vector<int> slow;
  auto open_slow = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int fd = Dial(addr);
      ASSERT_GE(fd, 0);
      const std::string part = "GET /slow HTTP/1.1\r\nHost: x\r\n";  // the header never ends
      ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  };
  open_slow(200);
  // Accepted in order, so the answer comes after all 200 are being served.
  EXPECT_EQ(Ask(addr, "/fast").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Threads(), before);

  open_slow(kMaxProbeConnections - slow.size());
  EXPECT_EQ(Ask(addr, "/over"), "");  // closed at once, no answer
  ::close(slow.back());
  slow.pop_back();
  EXPECT_TRUE(Eventually([&] { return Ask(addr, "/again").rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }));

  r.proxy->Close();
  for (int fd : slow) {
    EXPECT_TRUE(ClosedByPeer(fd));  // cut without an answer
    ::close(fd);
  }
}

TEST(ProbeProxyTest, CloseCutsAForwardWaitingOnTheSite) {
  int silent = LoopbackSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(silent, 4), 0);  // accepts in the kernel, never answers
  Running r(fmt::format("http://127.0.0.1:{}/", PortOf(silent)));
  ASSERT_TRUE(r.proxy);
  int fd = Dial(r.proxy->Addr());
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  int upstream = ::accept(silent, nullptr, nullptr);
  ASSERT_GE(upstream, 0);
  // Wait until the whole forwarded request is here: only then is the proxy
  // surely waiting on the site's answer.
  std::string forwarded;
  char buf[512];
  while (forwarded.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the forward ended before its request was complete";
    forwarded.append(buf, size_t(n));
  }
  EXPECT_EQ(forwarded.rfind("GET / HTTP/1.1\r\n", 0), 0u);
  r.proxy->Close();
  EXPECT_EQ(r.served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ClosedByPeer(fd));
  EXPECT_TRUE(ClosedByPeer(upstream));  // cut by Close, not by a timeout
  ::close(fd);
  ::close(upstream);
  ::close(silent);
}

TEST(ProbeProxyTest, CloseBeforeServe) {
  auto [p, err] = ProbeProxy::Listen("http://127.0.0.1:9/");
  ASSERT_FALSE(err);
  p->Close();
  EXPECT_EQ(p->Serve().message(), "http: Server closed");
}

}  // namespace
}  // namespace tervane::pipe
