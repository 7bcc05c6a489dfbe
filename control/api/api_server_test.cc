// The API as a user meets it: a real server on loopback, real curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/eventually_testing.h"
#include "base/sync.h"
#include "control/api/fake_engine.h"
#include "control/api/handlers.h"
#include "control/api/http_server.h"
#include "control/hostexec/stub_programs.h"
#include "control/logger/logger.h"

namespace tervane::api {
namespace {

using hostexec::Argv;

// The control-service log of the whole test binary, readable by tests.
int LogFd() {
  static int fd = [] {
    int f = memfd_create("api-log", 0);
    logger::InitLogger("", "debug", f);
    return f;
  }();
  return fd;
}

std::string ReadLog() {
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(LogFd(), buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

struct CurlResult {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A running API with a fake engine and recording stubs for the host's
// programs (Linux table chosen explicitly).
class ApiServerTest : public ::testing::Test {
 protected:
  ApiServerTest()
      : stubs_({"ip", "resolvectl"}),
        table_(hostexec::NewLinuxTable()),
        routes_(stubs_.runner(), *table_, [this](std::string_view l) { Print(l); }) {
    log_start_ = ReadLog().size();
    HostDeps host{&stubs_.runner(), table_.get(), &routes_, [this](std::string_view l) { Print(l); }};
    api_ = std::make_unique<WgApi>(engine_, host);
    RegisterRoutes(router_, *api_);
    server_ = std::make_unique<HttpServer>(router_);
    Error err = server_->Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    router_.AllowHosts(ServiceHosts("127.0.0.1", server_->port()));
    serve_ = std::thread([this] { serve_err_ = server_->Serve(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  ~ApiServerTest() override {
    EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    serve_.join();
    EXPECT_TRUE(serve_err_.Is(HttpServer::ErrServerClosed()));
    api_->WaitApplies();
  }

  void Print(std::string_view l) {
    MutexLock lock(print_mu_);
    printed_.emplace_back(l);
  }

  CurlResult Curl(const std::string& path, std::vector<std::string> extra = {}) {
    Argv argv = {"curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code} %{content_type}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_ + path);
    hostexec::Result r = runner_.Run(argv, hostexec::Capture::kStdoutOnly);
    EXPECT_FALSE(r.err) << r.err.message();
    CurlResult c;
    size_t nl = r.output.rfind('\n');
    if (nl == std::string::npos) return c;
    c.body = r.output.substr(0, nl);
    std::string tail = r.output.substr(nl + 1);
    c.status = std::atoi(tail.c_str());
    size_t sp = tail.find(' ');
    if (sp != std::string::npos) c.content_type = tail.substr(sp + 1);
    return c;
  }

  CurlResult Post(const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl("/api/setwg", args);
  }

  std::string NewLog() { return ReadLog().substr(log_start_); }

  // Sends raw bytes on one connection and gives what came back; "HOST"
  // stands for the service's address.
  std::string Raw(std::string bytes) {
    for (size_t at; (at = bytes.find("HOST")) != std::string::npos;) bytes.replace(at, 4, base_.substr(7));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  hostexec::StubPrograms stubs_;
  std::unique_ptr<hostexec::Table> table_;
  route::HostRoutes routes_;
  FakeEngine engine_;
  Router router_;
  std::unique_ptr<WgApi> api_;
  std::unique_ptr<HttpServer> server_;
  std::thread serve_;
  Error serve_err_;
  std::string base_;
  size_t log_start_ = 0;
  hostexec::ProcessRunner runner_;
  Mutex print_mu_;
  std::vector<std::string> printed_ TV_GUARDED_BY(print_mu_);
};

constexpr char kGood[] =
    R"({"interface":{"interface_name":"wg0","listen_port":"51820","private_key":"UFJJVg==","addresses":"10.99.0.6",)"
    R"("dns":"9.9.9.9","is_tcp":true,"is_server":true,"is_global":true},"peer":{"public_key":"UFVC",)"
    R"("preshared_key":"UFNL","persistent_keepalive":"25","allowed_ip":"0.0.0.0/0","endpoint":"203.0.113.5:51820"}})";

TEST_F(ApiServerTest, StatusIsFlatSortedJSONWithoutSecrets) {
  engine_.SetGet(
      "private_key=aa\nlisten_port=51822\nis_tcp=false\nis_server=false\npublic_key=bb\npreshared_key=cc\n"
      "rx_bytes=10\ntx_bytes=20\n_public_key=dd\n");
  CurlResult c = Curl("/api/getwg");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.content_type, "application/json");
  EXPECT_EQ(c.body,
            "{\n  \"_public_key\": \"dd\",\n  \"is_server\": \"false\",\n  \"is_tcp\": \"false\",\n"
            "  \"listen_port\": \"51822\",\n  \"public_key\": \"bb\",\n"
            "  \"rx_bytes\": \"10\",\n  \"tx_bytes\": \"20\"\n}");
  engine_.SetGetFails(true);
  c = Curl("/api/getwg");
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, R"({"status":"fail","error":"Could not get WG info"})");
}

TEST_F(ApiServerTest, EveryOtherPathIsTheConsole) {
  for (const char* path : {"/", "/api/getwg/", "/index.html", "/api/setwg/x"}) {
    CurlResult c = Curl(path);
    EXPECT_EQ(c.status, 200) << path;
    EXPECT_EQ(c.content_type, "text/html; charset=utf-8") << path;
    EXPECT_NE(c.body.find("<title>WireGuard 配置管理</title>"), std::string::npos) << path;
  }
  EXPECT_EQ(Curl("/").body, IndexPage());
}

TEST_F(ApiServerTest, SetWGAnswers) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "empty body"},
      {R"({"interface":{"listen_port":51820}})", "numeric port"},
      {R"({"interface":)", "cut JSON"},
      {R"([1,2])", "array"},
  };
  for (const auto& [body, what] : refused) {
    CurlResult c = Post(body);
    EXPECT_EQ(c.status, 400) << what;
    EXPECT_EQ(c.body, R"({"status":"fail","error":"invalid JSON"})") << what;
    EXPECT_EQ(c.content_type, "text/plain; charset=utf-8") << what;
  }
  CurlResult ok = Post(kGood);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok"})");
  // Any method reaches the handler; a GET has an empty body.
  EXPECT_EQ(Curl("/api/setwg").status, 400);
}

TEST_F(ApiServerTest, CrossOriginPostIsRefusedAndChangesNothing) {
  CurlResult c = Post(kGood, {"-H", "Origin: http://evil.example"});
  EXPECT_EQ(c.status, 403);
  CurlResult same = Post(kGood, {"-H", "Origin: " + base_});
  EXPECT_EQ(same.status, 200);
  api_->WaitApplies();
  // Only the same-origin request was applied.
  int sets = 0;
  for (const std::string& e : engine_.Events()) sets += e.rfind("set:", 0) == 0;
  EXPECT_EQ(sets, 1);
}

TEST_F(ApiServerTest, ForeignHostIsRefusedAndChangesNothing) {
  const std::string port = std::to_string(server_->port());
  const std::string evil = "evil.example:" + port;
  // The page of a rebound name: its Origin matches its Host.
  const std::vector<std::string> as_evil = {"-H", "Host: " + evil, "-H", "Origin: http://" + evil};
  engine_.SetGet("listen_port=51822\n");
  EXPECT_EQ(Curl("/api/getwg", as_evil).status, 403);
  EXPECT_EQ(Curl("/", as_evil).status, 403);
  EXPECT_EQ(Post(kGood, as_evil).status, 403);
  EXPECT_EQ(Post(kGood, {"-H", "Host: " + evil}).status, 403);
  api_->WaitApplies();
  EXPECT_TRUE(engine_.Events().empty());
  EXPECT_TRUE(stubs_.Calls().empty());
  // The service's own names still work.
  for (const std::string& host : {"localhost:" + port, "[::1]:" + port}) {
    EXPECT_EQ(Curl("/api/getwg", {"-H", "Host: " + host}).status, 200) << host;
  }
}

TEST_F(ApiServerTest, ApplyConfiguresAddressDnsEngineAndRoutes) {
  stubs_.Answer({"ip", "-4", "route", "show", "default"}, "default via 10.1.0.1 dev eth0\n");
  stubs_.Answer({"ip", "-o", "link", "show"}, "2: eth0: <UP> mtu 1500\\    link/ether 52:54:00:12:34:56\n");
  ASSERT_EQ(Post(kGood).status, 200);
  api_->WaitApplies();

  std::vector<std::string> want_engine = {
      "down",
      "set:private_key=UFJJVg==\nlisten_port=51820\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\n"
      "s1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\npublic_key=UFVC\npreshared_key=UFNL\nallowed_ip=0.0.0.0/0\n"
      "endpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\n",
      "up",
  };
  EXPECT_EQ(engine_.Events(), want_engine);

  std::vector<Argv> calls = stubs_.Calls();
  std::vector<Argv> want_first = {
      {"ip", "addr", "add", "10.99.0.6/16", "dev", "utun9"},
      {"ip", "link", "set", "dev", "utun9", "up"},
      {"ip", "route", "add", "10.99.0.0/16", "dev", "utun9"},
      {"ip", "-o", "link", "show"},
      {"resolvectl", "dns", "eth0", "1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"},
      {"ip", "-4", "route", "show", "default"},
      {"ip", "-6", "route", "show", "default"},
      {"ip", "-4", "route", "del", "default"},
      {"ip", "-4", "route", "add", "203.0.113.5", "via", "10.1.0.1"},
  };
  ASSERT_GE(calls.size(), want_first.size());
  EXPECT_EQ(std::vector<Argv>(calls.begin(), calls.begin() + want_first.size()), want_first);
  EXPECT_EQ(routes_.Ep(), "203.0.113.5");

  std::string log = NewLog();
  EXPECT_NE(log.find("[INFO] Received WG config: {Interface:{InterfaceName:wg0 ListenPort:51820 PrivateKey: "
                     "Addresses:10.99.0.6 DNS:9.9.9.9 IsTCP:true IsServer:true IsGlobal:true} Peer:{PublicKey:UFVC "
                     "PresharedKey: PersistentKeepalive:25 AllowedIP:0.0.0.0/0 Endpoint:203.0.113.5:51820}}\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Success:\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("UFJJVg=="), std::string::npos);
  EXPECT_EQ(log.find("UFNL"), std::string::npos);
}

// The engine events of one apply of kGood with `endpoint`.
std::vector<std::string> ApplyEvents(const std::string& endpoint) {
  return {"down",
          "set:private_key=UFJJVg==\nlisten_port=51820\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\n"
          "s1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\npublic_key=UFVC\npreshared_key=UFNL\nallowed_ip=0.0.0.0/0\n"
          "endpoint=" + endpoint + "\npersistent_keepalive_interval=25\n",
          "up"};
}

std::string WithEndpoint(const std::string& endpoint) {
  std::string body = kGood;
  return body.replace(body.find("203.0.113.5:51820"), 17, endpoint);
}

TEST_F(ApiServerTest, AppliesRunOneAtATimeInArrivalOrder) {
  engine_.HoldSets(true);
  ASSERT_EQ(Post(kGood).status, 200);
  ASSERT_EQ(Post(WithEndpoint("198.51.100.7:51820")).status, 200);
  ASSERT_TRUE(Eventually([&] { return engine_.Events().size() == 2; }));
  // The second waits while the first is inside the engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(engine_.Events().size(), 2u);
  EXPECT_TRUE(routes_.Ep().empty());
  engine_.HoldSets(false);
  api_->WaitApplies();
  std::vector<std::string> want = ApplyEvents("203.0.113.5:51820");
  for (const std::string& e : ApplyEvents("198.51.100.7:51820")) want.push_back(e);
  EXPECT_EQ(engine_.Events(), want);
  // The host ends in the state of the second.
  EXPECT_EQ(routes_.Ep(), "198.51.100.7");
  std::string log = NewLog();
  size_t applied = 0;
  for (size_t at = 0; (at = log.find("✅ Configuration applied", at)) != std::string::npos; at++) applied++;
  EXPECT_EQ(applied, 2u) << log;
}

TEST_F(ApiServerTest, StopLetsTheRunningApplyEndAndDropsTheRest) {
  engine_.HoldSets(true);
  ASSERT_EQ(Post(kGood).status, 200);
  ASSERT_EQ(Post(WithEndpoint("198.51.100.7:51820")).status, 200);
  ASSERT_TRUE(Eventually([&] { return engine_.Events().size() == 2; }));
  EXPECT_FALSE(api_->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine_.HoldSets(false);
  });
  EXPECT_TRUE(api_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  release.join();
  EXPECT_EQ(engine_.Events(), ApplyEvents("203.0.113.5:51820"));
  EXPECT_EQ(routes_.Ep(), "203.0.113.5");
  // Later requests are refused, not queued for ever.
  EXPECT_EQ(Post(kGood).status, 503);
}

TEST_F(ApiServerTest, RejectedEngineConfigLeavesDeviceDownAndRoutesAlone) {
  engine_.SetSetError("IPC error -22: failed to set endpoint");
  std::string body = kGood;
  body.replace(body.find("203.0.113.5:51820"), 17, "nonsense");
  ASSERT_EQ(Post(body).status, 200);
  api_->WaitApplies();
  std::vector<std::string> events = engine_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "down");
  EXPECT_NE(NewLog().find("[ERROR] Failed to set peer config: IPC error -22: failed to set endpoint\n"),
            std::string::npos);
  for (const Argv& c : stubs_.Calls()) EXPECT_NE(c[1], "-4") << "route command run: " << c[3];
}

TEST_F(ApiServerTest, InvalidAddressRunsNoProgramButTheRestGoesOn) {
  std::string body = kGood;
  body.replace(body.find("10.99.0.6"), 9, "10.99.0.6/24");
  ASSERT_EQ(Post(body).status, 200);
  api_->WaitApplies();
  for (const Argv& c : stubs_.Calls()) EXPECT_NE(c[1], "addr");
  EXPECT_NE(NewLog().find("[ERROR] Error: invalid interface address \"10.99.0.6/24\": want one IPv4 address "
                          "without prefix\nOutput:\n"),
            std::string::npos)
      << NewLog();
  EXPECT_EQ(engine_.Events().size(), 3u);
}

TEST_F(ApiServerTest, LineBreakInAValueChangesNothing) {
  std::string body = kGood;
  body.replace(body.find("\"25\""), 4, R"("25\nreplace_peers=true")");
  ASSERT_EQ(Post(body).status, 200);
  api_->WaitApplies();
  EXPECT_TRUE(engine_.Events().empty());
  EXPECT_TRUE(stubs_.Calls().empty());
  EXPECT_NE(NewLog().find("[ERROR] Failed to set peer config: invalid value of \"persistent_keepalive\": contains "
                          "a line break\n"),
            std::string::npos);
}

TEST_F(ApiServerTest, MalformedHttpGetsClearAnswers) {
  std::string chunked = Raw(
      "POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(chunked.find(R"({"status":"fail","error":"read body failed"})"), std::string::npos) << chunked;
  // Beyond the body limit (16 MiB): declared up front, or sent chunked.
  std::string too_long = Raw("POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nContent-Length: 17000000\r\n\r\n{}");
  EXPECT_NE(too_long.find(R"({"status":"fail","error":"read body failed"})"), std::string::npos) << too_long;
  std::string big_chunk =
      Raw("POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n{\"peer\":");
  EXPECT_NE(big_chunk.find(R"({"status":"fail","error":"read body failed"})"), std::string::npos);
  std::string garbage = Raw("\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.substr(0, 12), "HTTP/1.1 400");
  std::string bad_escape = Raw("GET /%zz HTTP/1.1\r\nHost: HOST\r\n\r\n");
  EXPECT_EQ(bad_escape.substr(0, 12), "HTTP/1.1 400");
  // Keep-alive: two requests on one connection, then the client closes.
  std::string two = Raw("GET /api/getwg HTTP/1.1\r\nHost: HOST\r\n\r\nGET /api/getwg HTTP/1.1\r\nHost: HOST\r\n\r\n");
  EXPECT_EQ(std::count(two.begin(), two.end(), '{'), 2) << two;
  // The server still serves afterwards.
  EXPECT_EQ(Curl("/api/getwg").status, 200);
}

int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

TEST_F(ApiServerTest, ManyIdleAndSlowConnectionsDoNotStopTheService) {
  engine_.SetGet("listen_port=51822\n");
  const int threads = ThreadCount();
  std::vector<int> fds;
  for (int i = 0; i < 400; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Every other one starts a request and never finishes its header.
    if (i % 2) {
      ASSERT_EQ(write(fd, "GET /api/getwg HTTP/1.1\r\nHo", 27), 27);
    }
    fds.push_back(fd);
  }
  CurlResult c = Curl("/api/getwg");
  EXPECT_EQ(c.status, 200);
  EXPECT_NE(c.body.find("\"listen_port\": \"51822\""), std::string::npos) << c.body;
  // Connections cost no threads.
  EXPECT_EQ(ThreadCount(), threads);
  for (int fd : fds) close(fd);
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndHonoursItsDeadline) {
  Signal entered, release;
  Router router;
  router.Handle("/slow", [&](const Request&, Response& res) {
    entered.Notify();
    release.Wait();
    res.body = "late";
  });
  router.Handle("/", [](const Request&, Response& res) { res.body = "fast"; });
  HttpServer server(router);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  router.AllowHosts(ServiceHosts("127.0.0.1", server.port()));
  Error serve_err;
  std::thread serve([&] { serve_err = server.Serve(); });

  // An idle keep-alive connection does not hold shutdown up.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A request in progress does, until the deadline.
  hostexec::ProcessRunner runner;
  std::thread slow([&] {
    runner.Run({"curl", "-s", "--max-time", "30", "http://127.0.0.1:" + std::to_string(server.port()) + "/slow"});
  });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));
  Error err = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  release.Notify();
  slow.join();
  serve.join();
  EXPECT_TRUE(serve_err.Is(HttpServer::ErrServerClosed()));
  char c;
  EXPECT_EQ(read(idle, &c, 1), 0);  // closed by the server
  close(idle);
  // A new connection is refused now.
  int late = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(late);
}

TEST(HttpServer, ListenErrors) {
  Router router;
  HttpServer a(router);
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  HttpServer b(router);
  std::string addr = "127.0.0.1:" + std::to_string(a.port());
  EXPECT_EQ(b.Listen(addr).message(), "listen tcp " + addr + ": bind: Address already in use");
  HttpServer c(router);
  EXPECT_TRUE(c.Listen("127.0.0.1"));
  EXPECT_TRUE(c.Listen("127.0.0.1:99999"));
}

}  // namespace
}  // namespace tervane::api
