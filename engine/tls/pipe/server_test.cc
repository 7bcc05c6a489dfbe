#include "engine/tls/pipe/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/base64.h>
#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <cstdio>
#include <regex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/default_log.h"
#include "base/eventually_testing.h"
#include "base/loop_thread.h"
#include "engine/conn/conn.h"
#include "engine/tls/pipe/connection.h"
#include "engine/tls/pipe/inbox.h"
#include "engine/tls/pipe/loopback_testing.h"
#include "engine/tls/pipe/pipe_bind.h"
#include "engine/tls/pipe/stub_cert.h"
#include "engine/tls/tunnel/log.h"
#include "gtest/gtest.h"

namespace tervane::pipe {
namespace {

using namespace std::chrono_literals;
using loopback::LoopbackSocket;
using loopback::PortOf;
using loopback::UdpEcho;

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// MustStart makes and starts a server, sweeping every `sweep` when given.
std::unique_ptr<Server> MustStart(Config c, std::optional<std::chrono::milliseconds> sweep = {}) {
  auto [s, err] = Server::NewServer(c);
  EXPECT_FALSE(err) << err.message();
  if (!s) return nullptr;
  if (sweep) s->SetSweepIntervalForTest(*sweep);
  Error e = s->Start();
  EXPECT_FALSE(e) << e.message();
  return std::move(s);
}

Config ServerConfig(const std::string& dest, const std::string& password = "secret21characters00x") {
  Config c;
  c.ListenAddr = "127.0.0.1:0";
  c.DestinationAddr = dest;
  c.Password = password;
  c.ServerMode = true;
  return c;
}

Config ClientConfig(const std::string& dest, const std::string& password = "secret21characters00x") {
  Config c;
  c.ListenAddr = "127.0.0.1:0";
  c.DestinationAddr = dest;
  c.Password = password;
  return c;
}

// App is the engine's side of a client-mode pipe: a UDP socket that sends to
// the pipe's local port.
class App {
 public:
  explicit App(const std::string& pipe_addr) : fd_(LoopbackSocket(SOCK_DGRAM)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(PortOf(pipe_addr));
  }
  ~App() { ::close(fd_); }
  void Send(const std::vector<uint8_t>& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  // Recv returns the next datagram, or nullopt after the socket's timeout.
  std::optional<std::vector<uint8_t>> Recv() {
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(n);
    return buf;
  }
  void SetTimeout(std::chrono::milliseconds d) {
    timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

// LogCapture redirects the default logger into a temporary file.
class LogCapture {
 public:
  LogCapture() : f_(std::tmpfile()) { SetDefaultLogFd(fileno(f_)); }
  ~LogCapture() {
    SetDefaultLogFd(2);
    std::fclose(f_);
  }
  std::string Text() {
    std::string out;
    int fd = fileno(f_);
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, n);
      off += n;
    }
    return out;
  }
  bool WaitFor(const std::string& needle) {
    for (int i = 0; i < 200; ++i) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  FILE* f_;
};

TEST(PipeServerTest, ClientServerPairCarriesDatagramsBothWays) {
  UdpEcho echo;
  auto server = MustStart(ServerConfig(echo.Addr()));
  ASSERT_TRUE(server);
  auto client = MustStart(ClientConfig(server->Addr()));
  ASSERT_TRUE(client);
  EXPECT_EQ(server->String(), "tls://127.0.0.1:0 <-> udp://" + echo.Addr());
  EXPECT_EQ(client->String(), "udp://127.0.0.1:0 <-> tls://" + server->Addr());
  App app(client->Addr());
  // An empty datagram never opens a session (the listener skips it); every
  // other size comes back whole and in order, through one connection.
  app.Send({});
  for (size_t len : {1u, 1312u, 1420u, 1u}) {
    auto d = Pattern(len, static_cast<uint8_t>(len));
    app.Send(d);
    auto got = app.Recv();
    ASSERT_TRUE(got) << "no echo for " << len;
    EXPECT_EQ(*got, d) << len;
  }
  EXPECT_FALSE(client->Shutdown());
  EXPECT_FALSE(server->Shutdown());
}

// A relay quiet past a sweep gives its buffers back at both ends and parks
// its readers; the next datagrams wake them and go through both ways, as
// do later rounds of the same.
TEST(PipeServerTest, AQuietRelayGivesItsBuffersBackAndCarriesOn) {
  UdpEcho echo;
  auto server = MustStart(ServerConfig(echo.Addr()), 50ms);
  ASSERT_TRUE(server);
  auto client = MustStart(ClientConfig(server->Addr()), 50ms);
  ASSERT_TRUE(client);
  App app(client->Addr());
  for (int round = 0; round < 3; ++round) {
    for (size_t len : {1312u, 64u}) {
      auto d = Pattern(len, static_cast<uint8_t>(round));
      app.Send(d);
      auto got = app.Recv();
      ASSERT_TRUE(got) << "round " << round << ", " << len;
      EXPECT_EQ(*got, d);
    }
    std::this_thread::sleep_for(kQuietFor + 300ms);  // both ends sweep and park
  }
  EXPECT_FALSE(client->Shutdown());
  EXPECT_FALSE(server->Shutdown());
}

TEST(PipeServerTest, PasswordsWithUrlCharactersMatch) {
  // Characters that mean something in a URL or a query: each must arrive
  // as it is, and a password differing only by one of them must not pass.
  UdpEcho echo;
  const std::string password = "a+b%20c&d=e#f;g h/?%";
  auto server = MustStart(ServerConfig(echo.Addr(), password));
  ASSERT_TRUE(server);
  struct Case {
    std::string password;
    bool carries;
  } cases[] = {{password, true}, {"a b%20c&d=e#f;g h/?%", false}, {"a+b c&d=e#f;g h/?%", false}};
  for (const auto& c : cases) {
    auto client = MustStart(ClientConfig(server->Addr(), c.password));
    ASSERT_TRUE(client);
    App app(client->Addr());
    app.SetTimeout(c.carries ? 10000ms : 500ms);
    app.Send(Pattern(30, 4));
    EXPECT_EQ(app.Recv().has_value(), c.carries) << c.password;
    EXPECT_FALSE(client->Shutdown());
  }
}

TEST(PipeServerTest, ReconnectsAfterServerSideConnectionLoss) {
  UdpEcho echo;
  auto server = MustStart(ServerConfig(echo.Addr()));
  ASSERT_TRUE(server);
  std::string addr = server->Addr();
  auto client = MustStart(ClientConfig(addr));
  ASSERT_TRUE(client);
  App app(client->Addr());
  app.Send(Pattern(10, 1));
  ASSERT_TRUE(app.Recv());
  // The server goes away and comes back on the same port: the client's relay
  // fails, its session closes, and the next datagrams open a new one.
  EXPECT_FALSE(server->Shutdown());
  server.reset();
  Config c = ServerConfig(echo.Addr());
  c.ListenAddr = addr;
  server = MustStart(c);
  ASSERT_TRUE(server);
  app.SetTimeout(300ms);
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    app.Send(Pattern(20, 2));
    auto got = app.Recv();
    back = got && got->size() == 20;
  }
  EXPECT_TRUE(back);
}

TEST(PipeServerTest, ClientRetriesWithBackoffAndOneLinePerSeries) {
  LogCapture log;
  UdpEcho echo;
  // A port with nothing listening, where the server comes up later.
  int probe = LoopbackSocket(SOCK_STREAM);
  const std::string addr = fmt::format("127.0.0.1:{}", PortOf(probe));
  ::close(probe);
  auto client = MustStart(ClientConfig(addr));
  ASSERT_TRUE(client);
  App app(client->Addr());
  app.SetTimeout(100ms);
  // A steady stream of datagrams while the server is away: the attempts
  // back off and only the first failure of the series is an error line.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    app.Send(Pattern(20, 5));
    EXPECT_FALSE(app.Recv());
  }
  auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(log.Text(), "[error] failed to connect to " + addr), 1u) << log.Text();

  Config c = ServerConfig(echo.Addr());
  c.ListenAddr = addr;
  auto server = MustStart(c);
  ASSERT_TRUE(server);
  // Traffic resumes within the longest back-off.
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    app.Send(Pattern(20, 6));
    auto got = app.Recv();
    back = got && *got == Pattern(20, 6);
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(log.WaitFor("Connected to " + addr + " again after ")) << log.Text();
  // Between 100 ms and 5 s apart, doubling: few attempts in 1.5 s, not one
  // per datagram.
  const std::string text = log.Text();
  const size_t at = text.find(" again after ");
  ASSERT_NE(at, std::string::npos);
  const int attempts = std::stoi(text.substr(at + 13));
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 8);
  EXPECT_FALSE(client->Shutdown());
  EXPECT_FALSE(server->Shutdown());
}

TEST(PipeServerTest, StartTwiceAndShutdownDuringRelay) {
  UdpEcho echo;
  auto server = MustStart(ServerConfig(echo.Addr()));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Start().message(), "Server is already started");
  auto client = MustStart(ClientConfig(server->Addr()));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Start().message(), "Server is already started");
  App app(client->Addr());
  app.Send(Pattern(100, 3));
  ASSERT_TRUE(app.Recv());
  // Both relays are running; each Shutdown must close both of its
  // connections and return once every task has ended.
  EXPECT_FALSE(server->Shutdown(std::chrono::steady_clock::now() + 20s));
  EXPECT_FALSE(client->Shutdown(std::chrono::steady_clock::now() + 20s));
  // A second Shutdown has nothing left to wait for.
  EXPECT_FALSE(server->Shutdown());
  // The listener is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(PortOf(server->Addr()));
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// The loop belongs to whoever runs it: in engine mode a thread that runs
// the loop without taking it over first (TakeLoop) aborts instead of
// racing with the loop thread.
TEST(PipeServerDeathTest, RunningTheLoopWithoutTakingItAborts) {
  if (!kLoopThreadChecks) GTEST_SKIP() << "loop-thread checks are compiled into debug and sanitizer builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Config c;
        c.ListenAddr = "127.0.0.1:0";
        c.DestinationAddr = "127.0.0.1:1";
        std::unique_ptr<Server> s = Server::NewServer(c).first;
        if (!s) std::abort();
        Inbox inbox;
        s->UseEngine(&inbox);
        if (s->Start()) std::abort();
        s->RunOne();
      },
      "loop-only code called off the loop thread");
}

// A connection belongs to its server's loop: a loop-only call from another
// thread (here Send, the loop's sibling of the thread-safe SendBatch) aborts
// instead of racing with the loop's reader and writer.
TEST(PipeServerDeathTest, LoopOnlyConnectionCallOffTheLoopAborts) {
  if (!kLoopThreadChecks) GTEST_SKIP() << "loop-thread checks are compiled into debug and sanitizer builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        asio::ssl::context ssl{asio::ssl::context::tls};
        LoopThread loop;
        auto c = std::make_shared<Connection>(io, ssl, tcp::socket(io), /*server=*/true, loop);
        std::thread([&] { loop.Enter(); }).join();  // another thread holds the loop
        const uint8_t d[1] = {0};
        (void)c->Send(d);
      },
      "connection.cc:[0-9]+: loop-only code called off the loop thread");
}

TEST(PipeServerTest, ConfigErrors) {
  struct Case {
    std::string proxy;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:8080", "failed to initialize proxy dialer: proxy: unknown scheme: http"},
      {"127.0.0.1:1080", "invalid proxy URL: "},
  };
  for (const auto& c : cases) {
    Config cfg = ClientConfig("127.0.0.1:1");
    cfg.ProxyURL = c.proxy;
    auto [s, err] = Server::NewServer(cfg);
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
  }
  Config ok = ClientConfig("127.0.0.1:1");
  ok.ProxyURL = "socks5h://user:pw@127.0.0.1";
  EXPECT_FALSE(Server::NewServer(ok).second);

  // A port already taken.
  auto first = MustStart(ServerConfig("127.0.0.1:1"));
  ASSERT_TRUE(first);
  Config dup = ServerConfig("127.0.0.1:1");
  dup.ListenAddr = first->Addr();
  auto [s, err] = Server::NewServer(dup);
  ASSERT_FALSE(err);
  EXPECT_EQ(s->Start().message().rfind("failed to start pipe: listen tcp", 0), 0u);
}

// --- Probes against the server, as a prober sees it. ---

std::string RunCurl(const std::string& args) {
  std::string cmd = "curl -k -s -i --max-time 20 " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string ForbiddenPage(const std::string& proto) {
  return proto +
         " 403 Forbidden\r\n"
         "Server: nginx\r\n"
         "Date: DATE\r\n"
         "Content-Type: text/html\r\n"
         "Connection: close\r\n"
         "\r\n"
         "<html>\r\n"
         "<head><title>403 Forbidden</title></head>\r\n"
         "<center><h1>403 Forbidden</h1></center>\r\n"
         "<hr><center>nginx</center>\r\n"
         "</body>\r\n"
         "</html>\r\n";
}

std::string MaskDate(const std::string& page) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(page, date, "Date: DATE\r\n");
}

TEST(PipeServerTest, ProbesGetTheForbiddenPage) {
  auto server = MustStart(ServerConfig("127.0.0.1:9"));
  ASSERT_TRUE(server);
  const std::string url = fmt::format("https://127.0.0.1:{}/", PortOf(server->Addr()));
  const std::string ws =
      "-H 'Connection: Upgrade' -H 'Upgrade: WebSocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  struct Case {
    std::string args;
    std::string proto;
  } cases[] = {
      {url, "HTTP/1.1"},
      {"--http1.0 " + url, "HTTP/1.0"},
      {ws + url, "HTTP/1.1"},
      {ws + url + "?password=wrong", "HTTP/1.1"},
      {ws + url + "?x=1&password=secret21characters00", "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskDate(RunCurl(c.args)), ForbiddenPage(c.proto)) << c.args;
  }
  // The right password gets the switch to WebSocket.
  std::string ok = RunCurl(ws + "--max-time 2 " + url + "?password=secret21characters00x");
  EXPECT_EQ(ok.rfind("HTTP/1.1 101", 0), 0u) << ok;
}

TEST(PipeServerTest, EmptyPasswordAcceptsEveryUpgrade) {
  auto server = MustStart(ServerConfig("127.0.0.1:9", ""));
  ASSERT_TRUE(server);
  std::string out = RunCurl(fmt::format(
      "--max-time 2 -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' https://127.0.0.1:{}/?password=anything",
      PortOf(server->Addr())));
  EXPECT_EQ(out.rfind("HTTP/1.1 101", 0), 0u) << out;
}

TEST(PipeServerTest, ProbeReverseProxyForwardsRefusedRequests) {
  int lfd = LoopbackSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::string request;
  std::thread site([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, n);
    }
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  Config c = ServerConfig("127.0.0.1:9");
  const std::string site_host = fmt::format("127.0.0.1:{}", PortOf(lfd));
  c.ProbeReverseProxyURL = "http://" + site_host + "/base?x=y";
  auto server = MustStart(c);
  ASSERT_TRUE(server);
  std::string out = RunCurl(fmt::format("'https://127.0.0.1:{}/some/path?q=1'", PortOf(server->Addr())));
  site.join();
  ::close(lfd);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "hello");
  EXPECT_EQ(request.rfind("GET /base/some/path?x=y&q=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: " + site_host + "\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("X-Forwarded"), std::string::npos) << request;
  EXPECT_FALSE(server->Shutdown(std::chrono::steady_clock::now() + 20s));

  Config bad = ServerConfig("127.0.0.1:9");
  bad.ProbeReverseProxyURL = "not a url";
  auto [s2, err] = Server::NewServer(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(s2->Start().message().rfind(
                "failed to start probe reverse proxy: reverse proxy URL must be a valid URL: ", 0),
            0u);
}

// TlsClient: a plain TLS client for probing.
struct TlsClient {
  // `from`: the loopback address to connect from (all of 127/8 is local).
  explicit TlsClient(int port, const char* from = "127.0.0.1") {
    ctx = SSL_CTX_new(TLS_method());
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  // ReadAll reads until the server closes; returns what it got.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, n);
    }
  }
  SSL_CTX* ctx;
  SSL* ssl;
  int fd;
  bool connected;
};

TEST(PipeServerTest, SilentAndGarbageConnectionsAreClosedWithoutAnswer) {
  auto [server, err] = Server::NewServer(ServerConfig("127.0.0.1:9"));
  ASSERT_FALSE(err);
  server->SetUpgradeTimeoutForTest(300ms);
  ASSERT_FALSE(server->Start());
  const int port = PortOf(server->Addr());
  {
    // TLS done, then nothing: closed by the deadline.
    TlsClient c(port);
    ASSERT_TRUE(c.connected);
    ASSERT_EQ(SSL_connect(c.ssl), 1);
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    // Bytes that are not HTTP: closed at once, without an answer.
    TlsClient c(port);
    ASSERT_EQ(SSL_connect(c.ssl), 1);
    const char junk[] = "\x16\x03\x01garbage that is not a request\r\n\r\n";
    SSL_write(c.ssl, junk, sizeof junk - 1);
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    // Not even TLS.
    TlsClient c(port);
    const char junk[] = "GET / HTTP/1.1\r\n\r\n";
    ::send(c.fd, junk, sizeof junk - 1, 0);
    char buf[100];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    // A TLS alert at most, never an HTTP answer.
    if (n > 0) {
      EXPECT_EQ(buf[0], 0x15);
    }
  }
  EXPECT_FALSE(server->Shutdown());
}

// Hundreds of connections that finished TLS and stay silent, from one
// address and from several: newcomers still get the probe page and a pipe
// client still connects, because the connection silent the longest goes
// first (not the newcomer, which is still in its TLS handshake).
TEST(PipeServerTest, SilentConnectionsAfterTlsDoNotKeepNewcomersOut) {
  SetLogLevel(LogLevel::kFatal);  // the dropped connections' lines are not the point here
  UdpEcho echo;
  auto [server, err] = Server::NewServer(ServerConfig(echo.Addr()));
  ASSERT_FALSE(err);
  server->SetRequestBudgetForTest(60s);  // the bounds alone must do it here
  ASSERT_FALSE(server->Start());
  const int port = PortOf(server->Addr());
  std::vector<std::unique_ptr<TlsClient>> silent;
  for (int i = 0; i < 300; ++i) {
    // Half from one address (over its own bound), the rest from five more
    // (together over the bound on all).
    const std::string from = i % 2 ? "127.0.0.1" : fmt::format("127.0.0.{}", 2 + i % 5);
    silent.push_back(std::make_unique<TlsClient>(port, from.c_str()));
    ASSERT_TRUE(silent.back()->connected);
    ASSERT_EQ(SSL_connect(silent.back()->ssl), 1) << i;
  }
  const std::string url = fmt::format("https://127.0.0.1:{}/", port);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(MaskDate(RunCurl(url)), ForbiddenPage("HTTP/1.1")) << i;
  auto client = MustStart(ClientConfig(server->Addr()));
  ASSERT_TRUE(client);
  App app(client->Addr());
  app.Send(Pattern(80, 4));
  auto got = app.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Pattern(80, 4));
  SetLogLevel(LogLevel::kInfo);
  EXPECT_FALSE(client->Shutdown());
  EXPECT_FALSE(server->Shutdown());
}

// After TLS a silent connection has only a short budget to start its
// request; one that is sending keeps the whole upgrade deadline.
TEST(PipeServerTest, SilenceAfterTlsHasAShortBudget) {
  auto [server, err] = Server::NewServer(ServerConfig("127.0.0.1:9"));
  ASSERT_FALSE(err);
  server->SetRequestBudgetForTest(200ms);
  ASSERT_FALSE(server->Start());
  const int port = PortOf(server->Addr());
  TlsClient silent(port);
  ASSERT_EQ(SSL_connect(silent.ssl), 1);
  TlsClient talking(port);
  ASSERT_EQ(SSL_connect(talking.ssl), 1);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  SSL_write(talking.ssl, head.data(), static_cast<int>(head.size()));
  // The silent one is closed well before the 60 s deadline, without answer.
  EXPECT_EQ(silent.ReadAll(), "");
  // The talking one is still there past the budget and gets its page.
  std::this_thread::sleep_for(400ms);
  SSL_write(talking.ssl, "\r\n", 2);
  EXPECT_EQ(MaskDate(talking.ReadAll()), ForbiddenPage("HTTP/1.1"));
  EXPECT_FALSE(server->Shutdown());
}

// --- The client's first flight, parsed from the wire. ---

std::vector<uint16_t> U16List(CBS* cbs) {
  std::vector<uint16_t> out;
  uint16_t v;
  while (CBS_get_u16(cbs, &v)) out.push_back(v);
  return out;
}

TEST(PipeServerTest, ClientHelloMatchesTheMobileClient) {
  int lfd = LoopbackSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(lfd, 1), 0);
  Config c = ClientConfig(fmt::format("127.0.0.1:{}", PortOf(lfd)));
  c.TLSServerName = "cdn.pipe-test.net";
  auto client = MustStart(c);
  ASSERT_TRUE(client);
  App app(client->Addr());
  app.Send(Pattern(10, 0));
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto read_n = [&](size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += r;
    }
    b.resize(got);
    return b;
  };
  auto hdr = read_n(5);
  ASSERT_EQ(hdr.size(), 5u);
  EXPECT_EQ(hdr[0], 0x16);  // handshake record
  auto body = read_n((hdr[3] << 8) | hdr[4]);
  ::close(fd);
  ::close(lfd);

  CBS cbs, hello, session, suites, comp, exts;
  CBS_init(&cbs, body.data(), body.size());
  uint8_t type;
  uint16_t version;
  ASSERT_TRUE(CBS_get_u8(&cbs, &type));
  EXPECT_EQ(type, 1);  // ClientHello
  ASSERT_TRUE(CBS_get_u24_length_prefixed(&cbs, &hello));
  ASSERT_TRUE(CBS_get_u16(&hello, &version));
  EXPECT_EQ(version, 0x0303);
  ASSERT_TRUE(CBS_skip(&hello, 32));
  ASSERT_TRUE(CBS_get_u8_length_prefixed(&hello, &session));
  ASSERT_TRUE(CBS_get_u16_length_prefixed(&hello, &suites));
  EXPECT_EQ(U16List(&suites), (std::vector<uint16_t>{0xC02B, 0xC02C, 0xCCA9, 0xC02F, 0xC030, 0xCCA8, 0xC013,
                                                     0xC014, 0x009C, 0x009D, 0x002F, 0x0035}));
  ASSERT_TRUE(CBS_get_u8_length_prefixed(&hello, &comp));
  EXPECT_EQ(std::vector<uint8_t>(CBS_data(&comp), CBS_data(&comp) + CBS_len(&comp)), std::vector<uint8_t>{0});
  ASSERT_TRUE(CBS_get_u16_length_prefixed(&hello, &exts));
  EXPECT_EQ(CBS_len(&hello), 0u);

  std::vector<uint16_t> order;
  std::map<uint16_t, std::vector<uint8_t>> content;
  while (CBS_len(&exts) > 0) {
    uint16_t t;
    CBS data;
    ASSERT_TRUE(CBS_get_u16(&exts, &t));
    ASSERT_TRUE(CBS_get_u16_length_prefixed(&exts, &data));
    order.push_back(t);
    content[t] = std::vector<uint8_t>(CBS_data(&data), CBS_data(&data) + CBS_len(&data));
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{0, 23, 65281, 10, 11, 5, 13}));
  const std::string name = "cdn.pipe-test.net";
  std::vector<uint8_t> sni = {0, static_cast<uint8_t>(name.size() + 3), 0, 0, static_cast<uint8_t>(name.size())};
  sni.insert(sni.end(), name.begin(), name.end());
  EXPECT_EQ(content[0], sni);
  EXPECT_EQ(content[23], std::vector<uint8_t>{});
  EXPECT_EQ(content[65281], std::vector<uint8_t>{0});
  EXPECT_EQ(content[10], (std::vector<uint8_t>{0, 6, 0, 29, 0, 23, 0, 24}));
  EXPECT_EQ(content[11], (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(content[5], (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(content[13], (std::vector<uint8_t>{0, 18, 4, 3, 8, 4, 4, 1, 5, 3, 8, 5, 5, 1, 8, 6, 6, 1, 2, 1}));
  EXPECT_FALSE(client->Shutdown());
}


// A TLS server that answers the WebSocket upgrade correctly but sends data
// right behind its 101 response, in the same write.
TEST(PipeServerTest, ClientRequestAndEarlyServerDataRefused) {
  LogCapture log;
  int lfd = LoopbackSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // Not a structured binding: the server thread's lambda captures it.
  std::pair<TLSCertificate, Error> made = createStubCertificate("cdn.pipe-test.net");
  ASSERT_FALSE(made.second);
  const TLSCertificate& cert = made.first;
  std::string request;
  std::thread fake([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    bssl::UniquePtr<BIO> cb(BIO_new_mem_buf(cert.cert_pem.data(), cert.cert_pem.size()));
    bssl::UniquePtr<X509> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    bssl::UniquePtr<BIO> kb(BIO_new_mem_buf(cert.key_pem.data(), cert.key_pem.size()));
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(ctx.get(), x.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      std::smatch m;
      std::regex_search(request, m, std::regex("Sec-WebSocket-Key: ([^\r]+)\r\n"));
      std::string k = m[1].str() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      uint8_t digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const uint8_t*>(k.data()), k.size(), digest);
      uint8_t b64[64];
      size_t len = EVP_EncodeBlock(b64, digest, sizeof digest);
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         std::string(reinterpret_cast<char*>(b64), len) + "\r\n\r\nJUNK";
      SSL_write(ssl.get(), resp.data(), resp.size());
      SSL_read(ssl.get(), buf, sizeof buf);  // until the client gives up
    }
    ::close(fd);
  });
  Config c = ClientConfig(fmt::format("127.0.0.1:{}", PortOf(lfd)), "pw-1");
  c.TLSServerName = "cdn.pipe-test.net";
  auto client = MustStart(c);
  ASSERT_TRUE(client);
  App app(client->Addr());
  app.Send(Pattern(10, 0));
  EXPECT_TRUE(log.WaitFor("[error] failed to upgrade: received initial data len=4 from the server\n"))
      << log.Text();
  EXPECT_FALSE(client->Shutdown());
  fake.join();
  ::close(lfd);
  EXPECT_EQ(request.rfind("GET /?password=pw-1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: cdn.pipe-test.net\r\n"), std::string::npos) << request;
  // The secret never reaches the log.
  EXPECT_EQ(log.Text().find("pw-1"), std::string::npos);
}

// --- The relay's framing on the wire, seen by a hand-made client. ---

std::string UpgradeRequest(const std::string& password) {
  return "GET /?password=" + password +
         " HTTP/1.1\r\nHost: static.example.org\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// ClientFrame: one datagram as a client sends it: framed with `pad` filler
// bytes, in one masked binary WebSocket frame.
std::vector<uint8_t> ClientFrame(const std::vector<uint8_t>& d, size_t pad) {
  std::vector<uint8_t> msg = {static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
  msg.insert(msg.end(), d.begin(), d.end());
  msg.push_back(static_cast<uint8_t>(pad >> 8));
  msg.push_back(static_cast<uint8_t>(pad));
  msg.insert(msg.end(), pad, 0x77);
  const uint8_t key[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  std::vector<uint8_t> f = {0x82};
  if (msg.size() < 126) {
    f.push_back(0x80 | msg.size());
  } else {
    f.insert(f.end(), {0xfe, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())});
  }
  f.insert(f.end(), key, key + 4);
  for (size_t i = 0; i < msg.size(); ++i) f.push_back(msg[i] ^ key[i % 4]);
  return f;
}

TEST(PipeServerTest, EveryFrameOfARecordIsDeliveredBothWays) {
  int dest = LoopbackSocket(SOCK_DGRAM);
  auto server = MustStart(ServerConfig(fmt::format("127.0.0.1:{}", PortOf(dest))));
  ASSERT_TRUE(server);
  TlsClient c(PortOf(server->Addr()));
  ASSERT_EQ(SSL_connect(c.ssl), 1);
  const std::string req = UpgradeRequest("secret21characters00x");
  ASSERT_EQ(SSL_write(c.ssl, req.data(), req.size()), static_cast<int>(req.size()));
  std::string resp;
  char buf[16384];
  while (resp.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    ASSERT_GT(n, 0);
    resp.append(buf, n);
  }
  ASSERT_EQ(resp.rfind("HTTP/1.1 101", 0), 0u) << resp;

  // Ten datagrams of mixed sizes (one without filler) in one TLS record.
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> record;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(Pattern(i == 3 ? 1 : 1312 - i * 100, static_cast<uint8_t>(i)));
    auto f = ClientFrame(sent.back(), i == 5 ? 0 : 17);
    record.insert(record.end(), f.begin(), f.end());
  }
  ASSERT_LT(record.size(), 16384u);
  ASSERT_EQ(SSL_write(c.ssl, record.data(), record.size()), static_cast<int>(record.size()));
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  for (const auto& want : sent) {
    std::vector<uint8_t> got(65536);
    from_len = sizeof from;
    ssize_t n = ::recvfrom(dest, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GE(n, 0);
    got.resize(n);
    EXPECT_EQ(got, want);
  }

  // A burst back: every datagram arrives, each one binary message holding
  // one framed datagram, however the server groups them into records.
  for (const auto& d : sent) ::sendto(dest, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  std::vector<uint8_t> in;
  size_t next = 0;
  while (next < sent.size()) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    ASSERT_GT(n, 0);
    in.insert(in.end(), buf, buf + n);
    for (;;) {
      if (in.size() < 2) break;
      ASSERT_EQ(in[0], 0x82);     // final binary frame
      ASSERT_EQ(in[1] & 0x80, 0);  // unmasked
      size_t len = in[1] & 0x7f, h = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = (size_t{in[2]} << 8) | in[3];
        h = 4;
      }
      if (in.size() < h + len) break;
      const uint8_t* m = in.data() + h;
      const size_t l = (size_t{m[0]} << 8) | m[1];
      const size_t pad = (size_t{m[2 + l]} << 8) | m[3 + l];
      EXPECT_EQ(4 + l + pad, len);
      EXPECT_GE(l + pad, 100u);
      EXPECT_EQ(std::vector<uint8_t>(m + 2, m + 2 + l), sent[next]) << next;
      ++next;
      in.erase(in.begin(), in.begin() + h + len);
    }
  }
  ::close(dest);
}

// UpgradeClient makes `c` a relaying client of the server: the TLS and
// WebSocket handshakes, with `early` written right behind the request.
void UpgradeClient(TlsClient& c, std::span<const std::vector<uint8_t>> early = {}) {
  ASSERT_EQ(SSL_connect(c.ssl), 1);
  // The request and what follows leave in one segment: the server reads
  // them together, before its handshake is done.
  int on = 1, off = 0;
  setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  const std::string req = UpgradeRequest("secret21characters00x");
  ASSERT_EQ(SSL_write(c.ssl, req.data(), req.size()), static_cast<int>(req.size()));
  for (const auto& r : early) ASSERT_EQ(SSL_write(c.ssl, r.data(), r.size()), static_cast<int>(r.size()));
  setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  std::string resp;
  char buf[1];
  while (resp.find("\r\n\r\n") == std::string::npos) {  // a byte at a time: the relay's bytes stay unread
    ASSERT_EQ(SSL_read(c.ssl, buf, 1), 1);
    resp.push_back(buf[0]);
  }
  ASSERT_EQ(resp.rfind("HTTP/1.1 101", 0), 0u) << resp;
}

// ServerDatagrams reads the server's messages (each a binary, unmasked
// frame holding one framed datagram) until `want` datagrams have come or
// the session ends.
std::vector<std::vector<uint8_t>> ServerDatagrams(SSL* ssl, size_t want) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> in;
  char buf[16384];
  while (out.size() < want) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    size_t at = 0;
    for (;;) {
      if (in.size() - at < 2) break;
      EXPECT_EQ(in[at], 0x82);
      size_t len = in[at + 1] & 0x7f, h = 2;
      if (len == 126) {
        if (in.size() - at < 4) break;
        len = (size_t{in[at + 2]} << 8) | in[at + 3];
        h = 4;
      }
      if (in.size() - at < h + len) break;
      const uint8_t* m = in.data() + at + h;
      const size_t l = (size_t{m[0]} << 8) | m[1];
      out.emplace_back(m + 2, m + 2 + l);
      at += h + len;
    }
    in.erase(in.begin(), in.begin() + at);
  }
  return out;
}

// Records that came in one read with the end of the request are relayed,
// however the read split them between the handshake and the relay.
TEST(PipeServerTest, DatagramsSentWithTheRequestArrive) {
  int dest = LoopbackSocket(SOCK_DGRAM);
  auto server = MustStart(ServerConfig(fmt::format("127.0.0.1:{}", PortOf(dest))));
  ASSERT_TRUE(server);
  TlsClient c(PortOf(server->Addr()));
  std::vector<std::vector<uint8_t>> sent, records;
  for (int r = 0; r < 3; ++r) {
    records.emplace_back();
    for (int i = 0; i < 4; ++i) {
      sent.push_back(Pattern(700 + 50 * i, static_cast<uint8_t>(r * 4 + i)));
      auto f = ClientFrame(sent.back(), 9);
      records.back().insert(records.back().end(), f.begin(), f.end());
    }
  }
  UpgradeClient(c, records);
  for (const auto& want : sent) {
    std::vector<uint8_t> got(65536);
    const ssize_t n = ::recv(dest, got.data(), got.size(), 0);
    ASSERT_GE(n, 0);
    got.resize(n);
    EXPECT_EQ(got, want);
  }
  ::close(dest);
}

// The engine's receive call hands over every datagram the connection has
// ready, not one socket read's worth: a hundred datagrams of 1200 bytes
// (more than one read takes) waiting on the socket come back from one call,
// in order.
TEST(PipeServerTest, OneReceiveCallTakesWhatSeveralReadsHaveReady) {
  PipeBind bind;
  conn::OpenResult opened = bind.Open(0);
  ASSERT_FALSE(opened.err) << opened.err.message();
  ASSERT_EQ(opened.fns.size(), 1u);
  auto [made, err] = Server::NewServer(ServerConfig("127.0.0.1:9"));
  ASSERT_TRUE(made) << err.message();
  made->UseEngine(bind.inbox());
  ASSERT_FALSE(made->Start());
  std::shared_ptr<Server> server(std::move(made));
  bind.Attach(server);
  TlsClient c(PortOf(server->Addr()));
  UpgradeClient(c);

  // The engine's receive task. A call that finds nothing queued takes the
  // loop over and keeps it, so after the first datagram nothing reads the
  // socket until the second call.
  std::vector<std::vector<uint8_t>> store(conn::IdealBatchSize, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(store.size());
  std::vector<std::shared_ptr<conn::Endpoint>> eps(store.size());
  std::promise<int> first, second;
  std::promise<void> go;
  std::thread task([&] {
    auto receive = [&] { return opened.fns[0].fn(bufs, sizes, eps); };
    first.set_value(receive().count);
    go.get_future().wait();
    second.set_value(receive().count);
    while (!receive().err) {  // until the bind closes; then it lets the loop go
    }
  });
  std::this_thread::sleep_for(200ms);  // waiting in the loop by now
  // A failed write closes the bind, so that the task returns and is joined.
  auto write = [&](const std::vector<uint8_t>& b) {
    const bool ok = SSL_write(c.ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
    EXPECT_TRUE(ok);
    if (!ok) (void)bind.Close();
  };
  write(ClientFrame(Pattern(10, 1), 0));
  const int n1 = first.get_future().get();

  constexpr int kCount = 100;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kCount; ++i) {
    auto f = ClientFrame(Pattern(1200, static_cast<uint8_t>(i)), 0);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  write(burst);
  std::this_thread::sleep_for(300ms);  // all of it on the server's socket
  go.set_value();
  const int n2 = second.get_future().get();
  (void)bind.Close();
  task.join();
  EXPECT_FALSE(server->Shutdown());

  EXPECT_EQ(n1, 1);
  ASSERT_EQ(n2, kCount);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(sizes[i], 1200) << i;
    EXPECT_TRUE(std::equal(bufs[i].begin(), bufs[i].begin() + 1200, Pattern(1200, static_cast<uint8_t>(i)).begin()))
        << i;
  }
}

// A client that stops reading fills the server's socket: the server keeps
// the rest and writes it once the client reads again, in order and intact
// (what the backlog cannot hold is not read from UDP at all), and the
// session goes on.
// The stall outlasts kQuietFor under a fast sweep, so the sweep meets a
// blocked writer whose buffers hold the backlog: it must leave them be.
TEST(PipeServerTest, AStalledReaderGetsTheBacklogInOrder) {
  int dest = LoopbackSocket(SOCK_DGRAM);
  auto server = MustStart(ServerConfig(fmt::format("127.0.0.1:{}", PortOf(dest))), 50ms);
  ASSERT_TRUE(server);
  TlsClient c(PortOf(server->Addr()));
  int small = 32 << 10;
  setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto hello = ClientFrame(Pattern(10, 1), 0);
  UpgradeClient(c, std::vector<std::vector<uint8_t>>{hello});
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  std::vector<uint8_t> got(65536);
  ASSERT_GE(::recvfrom(dest, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len), 0);

  // 6 MB towards a client that does not read: far beyond its window, the
  // server's socket and the backlog.
  constexpr uint32_t kCount = 5000;
  for (uint32_t i = 0; i < kCount; ++i) {
    std::vector<uint8_t> d = Pattern(1200, static_cast<uint8_t>(i));
    std::memcpy(d.data(), &i, sizeof i);
    ::sendto(dest, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // within the session's UDP buffer
  }
  std::this_thread::sleep_for(kQuietFor + 300ms);
  timeval tv{0, 500000};  // the end: half a second without data
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto in = ServerDatagrams(c.ssl, kCount);
  ERR_clear_error();  // the timeout that ended the read
  ASSERT_GT(in.size(), 1000u);
  int64_t last = -1;
  for (const auto& d : in) {
    ASSERT_EQ(d.size(), 1200u);
    uint32_t seq;
    std::memcpy(&seq, d.data(), sizeof seq);
    ASSERT_GT(int64_t{seq}, last);
    std::vector<uint8_t> want = Pattern(1200, static_cast<uint8_t>(seq));
    std::memcpy(want.data(), &seq, sizeof seq);
    ASSERT_EQ(d, want) << seq;
    last = seq;
  }
  // Still a session, both ways.
  tv = {20, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::vector<uint8_t> ping = Pattern(64, 9);
  auto f = ClientFrame(ping, 0);
  ASSERT_EQ(SSL_write(c.ssl, f.data(), f.size()), static_cast<int>(f.size()));
  ASSERT_GE(::recv(dest, got.data(), got.size(), 0), 64);
  ::sendto(dest, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  const auto back = ServerDatagrams(c.ssl, 1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], ping);
  ::close(dest);
}

// An engine-mode server listening on `listen` that hands what it receives
// to `inbox`, started; null (with the failure reported) when it cannot be.
std::unique_ptr<Server> StartEngineServer(Inbox& inbox, const std::string& listen) {
  Config c = ServerConfig("127.0.0.1:9");
  c.ListenAddr = listen;
  auto [s, err] = Server::NewServer(c);
  EXPECT_FALSE(err) << err.message();
  if (s) {
    s->UseEngine(&inbox);
    EXPECT_FALSE(s->Start());
  }
  return std::move(s);
}

// An engine-mode client of the server at `addr`, started; null on failure.
std::unique_ptr<Server> StartEngineClient(Inbox& inbox, const std::string& addr) {
  auto [c, err] = Server::NewServer(ClientConfig(addr));
  EXPECT_FALSE(err) << err.message();
  if (c) {
    c->UseEngine(&inbox);
    EXPECT_FALSE(c->Start());
  }
  return std::move(c);
}

// An engine-mode server on a free loopback port and an engine-mode client
// of it.
struct EnginePair {
  Inbox server_inbox, client_inbox;
  std::unique_ptr<Server> server, client;
  std::string addr;                    // the server's
  std::shared_ptr<conn::Endpoint> to;  // the server, as the client's senders name it
  // Start starts both; false (with the failure reported) when one cannot.
  bool Start() {
    server = StartEngineServer(server_inbox, "127.0.0.1:0");
    if (!server) return false;
    addr = server->Addr();
    client = StartEngineClient(client_inbox, addr);
    to = conn::ParseStdNetEndpoint(addr).ep;
    return client && to;
  }
  // Arrived takes what the server's inbox holds: true once a datagram equal
  // to `want` was among it.
  bool Arrived(const std::vector<uint8_t>& want) {
    while (server_inbox.Take(bufs_, sizes_, eps_) == 1) {
      if (sizes_[0] == int(want.size()) && std::equal(want.begin(), want.end(), buf_.begin())) return true;
    }
    return false;
  }

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(2048);
  std::vector<std::span<uint8_t>> bufs_ = {std::span(buf_)};
  std::vector<int> sizes_ = std::vector<int>(1);
  std::vector<std::shared_ptr<conn::Endpoint>> eps_ = std::vector<std::shared_ptr<conn::Endpoint>>(1);
};

// Engine mode on both sides: the engine's senders keep sending, lone
// packets (which a sender writes itself on an idle connection) and batches,
// while the server restarts under them and their connection closes. Nothing
// breaks, and once the server is back a datagram gets through.
TEST(PipeServerTest, EngineSendersKeepSendingWhileTheirConnectionCloses) {
  EnginePair p;
  ASSERT_TRUE(p.Start());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0};
  std::thread drain([&] {
    std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(64);
    std::vector<std::shared_ptr<conn::Endpoint>> eps(64);
    while (!stop.load()) {
      const int n = p.server_inbox.Take(bufs, sizes, eps);
      taken += n;
      if (n == 0) std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      const std::vector<uint8_t> d = Pattern(1200, static_cast<uint8_t>(t));
      const std::vector<std::span<const uint8_t>> lone = {std::span(d).first(60)};
      const std::vector<std::span<const uint8_t>> batch(40, std::span<const uint8_t>(d));
      for (int i = 0; !stop.load(); ++i) {
        (void)p.client->SendDatagrams(i % 10 == 0 ? batch : lone, *p.to);
        std::this_thread::sleep_for(50us);
      }
    });
  }
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(p.server->Shutdown());
    p.server.reset();
    p.server = StartEngineServer(p.server_inbox, p.addr);
    ASSERT_TRUE(p.server);
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : senders) t.join();
  drain.join();
  EXPECT_GT(taken.load(), 0u);

  // The client has dialled the restarted server: a datagram gets through.
  const std::vector<uint8_t> last = Pattern(33, 7);
  const std::vector<std::span<const uint8_t>> one = {std::span(last)};
  EXPECT_TRUE(Eventually([&] {
    (void)p.client->SendDatagrams(one, *p.to);
    return p.Arrived(last);
  }));
  EXPECT_FALSE(p.client->Shutdown());
  EXPECT_FALSE(p.server->Shutdown());
}

// A sender writes a few datagrams to an idle connection itself: they get
// through while the connection's loop is held and runs nothing (waking the
// loop would cost more than the write). A large batch is the loop's, and
// goes once the loop runs again.
TEST(PipeServerTest, ASenderWritesAFewDatagramsWhileTheLoopIsBusy) {
  EnginePair p;
  ASSERT_TRUE(p.Start());
  // The link up (dialled on first use, on the loop).
  const std::vector<uint8_t> first = Pattern(40, 1);
  EXPECT_TRUE(Eventually([&] {
    (void)p.client->SendDatagrams({{std::span<const uint8_t>(first)}}, *p.to);
    return p.Arrived(first);
  }));

  p.client->TakeLoop();  // and run nothing
  const std::vector<uint8_t> lone = Pattern(60, 2);
  EXPECT_FALSE(p.client->SendDatagrams({{std::span<const uint8_t>(lone)}}, *p.to));
  EXPECT_TRUE(Eventually([&] { return p.Arrived(lone); }));
  const std::vector<uint8_t> big = Pattern(1200, 3);
  const std::vector<std::span<const uint8_t>> batch(40, std::span<const uint8_t>(big));
  EXPECT_FALSE(p.client->SendDatagrams(batch, *p.to));
  p.client->ReleaseLoop();
  EXPECT_TRUE(Eventually([&] { return p.Arrived(big); }));

  EXPECT_FALSE(p.client->Shutdown());
  EXPECT_FALSE(p.server->Shutdown());
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(PipeServerTest, ThousandsOfIdleConnectionsNeitherBlockAClientNorAddThreads) {
  constexpr int kIdle = 3000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < kIdle + 500) GTEST_SKIP() << "descriptor limit too low";
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, kIdle + 500);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  SetLogLevel(LogLevel::kFatal);  // the dropped connections' lines are not the point here
  UdpEcho echo;
  auto server = MustStart(ServerConfig(echo.Addr()));
  ASSERT_TRUE(server);
  auto first = MustStart(ClientConfig(server->Addr()));
  ASSERT_TRUE(first);
  App app1(first->Addr());
  app1.Send(Pattern(50, 1));
  ASSERT_TRUE(app1.Recv());
  const int threads = ThreadCount();

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(PortOf(server->Addr()));
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    idle.push_back(fd);
  }
  // The server keeps a bounded number of them and closes the rest, oldest
  // first, without a thread for any of them.
  auto closed_by_server = [&] {
    int n = 0;
    for (int fd : idle) {
      pollfd p{fd, POLLRDHUP, 0};
      n += ::poll(&p, 1, 0) == 1;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return closed_by_server() >= kIdle - static_cast<int>(kMaxPendingConnections); }))
      << closed_by_server();
  EXPECT_EQ(ThreadCount(), threads);

  // A client that connects now gets through, and the running one goes on.
  auto second = MustStart(ClientConfig(server->Addr()));
  ASSERT_TRUE(second);
  App app2(second->Addr());
  app2.Send(Pattern(60, 2));
  auto got = app2.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Pattern(60, 2));
  app1.Send(Pattern(70, 3));
  EXPECT_TRUE(app1.Recv());
  for (int fd : idle) ::close(fd);
  SetLogLevel(LogLevel::kInfo);
  EXPECT_FALSE(second->Shutdown());
  EXPECT_FALSE(first->Shutdown());
  EXPECT_FALSE(server->Shutdown());
}

TEST(PipeServerTest, StubCertificateFields) {
  auto [cert, err] = createStubCertificate("pipe.test");
  ASSERT_FALSE(err) << err.message();
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(cert.cert_pem.data(), cert.cert_pem.size()));
  bssl::UniquePtr<X509> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(x);
  bssl::UniquePtr<BIO> kbio(BIO_new_mem_buf(cert.key_pem.data(), cert.key_pem.size()));
  bssl::UniquePtr<RSA> rsa(PEM_read_bio_RSAPrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(RSA_bits(rsa.get()), 2048u);
  EXPECT_EQ(cert.key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  // Subject: the organisation only; issuer the same.
  X509_NAME* subj = X509_get_subject_name(x.get());
  EXPECT_EQ(X509_NAME_entry_count(subj), 1);
  char org[64] = "";
  X509_NAME_get_text_by_NID(subj, NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "pipe.test");
  EXPECT_EQ(X509_NAME_cmp(subj, X509_get_issuer_name(x.get())), 0);

  bssl::UniquePtr<GENERAL_NAMES> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(sans);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans.get()), 1u);
  const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName)),
            "pipe.test");

  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                                                  KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 1);

  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())));
  EXPECT_EQ(days, 1825);
  EXPECT_EQ(secs, 0);
  int ndays = 0, nsecs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&ndays, &nsecs, nullptr, X509_get0_notBefore(x.get())));
  EXPECT_EQ(ndays, 0);
  EXPECT_LE(std::abs(nsecs), 60);

  bssl::UniquePtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  EXPECT_LE(BN_num_bits(serial.get()), 128u);
  bssl::UniquePtr<EVP_PKEY> pub(X509_get_pubkey(x.get()));
  EXPECT_EQ(X509_verify(x.get(), pub.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

  // Two certificates never share a serial.
  auto [other, err2] = createStubCertificate("pipe.test");
  ASSERT_FALSE(err2);
  EXPECT_NE(other.cert_pem, cert.cert_pem);
}

}  // namespace
}  // namespace tervane::pipe
