// The API as a user meets it: a real server on loopback, real curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/eventually_testing.h"
#include "base/loop_thread.h"
#include "base/sync.h"
#include "control/api/fake_engine.h"
#include "control/api/handlers.h"
#include "control/api/http_server.h"
#include "control/hostexec/stub_programs.h"
#include "control/logger/logger.h"
#include "base/key_text.h"
#include "engine/noise/noise_types.h"

namespace tervane::api {

class HttpServerTestPeer {
 public:
  static void Stop(HttpServer& server) { server.Stop(/*cut=*/true); }
};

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
  explicit ApiServerTest(ApiOptions options = {})
      : stubs_({"ip", "resolvectl"}),
        table_(hostexec::NewLinuxTable()),
        routes_(stubs_.runner(), *table_, [this](std::string_view l) { Print(l); }) {
    log_start_ = ReadLog().size();
    HostDeps host{&stubs_.runner(), table_.get(), &routes_, [this](std::string_view l) { Print(l); }};
    // Names resolve from a table: tests never ask a real resolver.
    host.resolve = [](const std::string& name, std::string* addr) {
      if (name != "vpn.example") return Error::New("Name or service not known");
      *addr = "192.0.2.7";
      return Error();
    };
    options.base_config = "private_key=\nlisten_port=51822\n";
    api_ = std::make_unique<wgApi>(engine_, host, options);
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
  // An apply is answered when it has ended: this one runs meanwhile.
  std::future<CurlResult> PostAsync(const std::string& body) {
    return std::async(std::launch::async, [this, body] { return Post(body); });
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
  std::unique_ptr<wgApi> api_;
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
    R"({"interface":{"interface_name":"wg0","listen_port":"51820","private_key":"YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=","addresses":"10.99.0.6",)"
    R"("dns":"9.9.9.9","is_tcp":true,"is_server":true,"is_global":true},"peer":{"public_key":"+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=",)"
    R"("preshared_key":"6SCkqAMj0V6OJSndx0B7TCqyG0vgf03sTwkW86/tjuQ=","persistent_keepalive":"25","allowed_ip":"0.0.0.0/0","endpoint":"203.0.113.5:51820"}})";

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

std::string OwnPublicKey() {
  std::string hex;
  EXPECT_FALSE(base64ToHex("YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=", &hex));
  device::NoisePrivateKey k;
  EXPECT_FALSE(k.FromMaybeZeroHex(hex));
  return KeyToBase64(k.publicKey().b);
}

// Replace gives kGood with the first `from` replaced by `to`.
std::string Replace(std::string body, const std::string& from, const std::string& to) {
  return body.replace(body.find(from), from.size(), to);
}

TEST_F(ApiServerTest, SetWGAnswers) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "empty body"},
      {R"({"interface":)", "cut JSON"},
      {R"([1,2])", "array"},
  };
  for (const auto& [body, what] : refused) {
    CurlResult c = Post(body);
    EXPECT_EQ(c.status, 400) << what;
    EXPECT_EQ(c.body, R"({"status":"fail","error":"invalid JSON"})") << what;
    EXPECT_EQ(c.content_type, "text/plain; charset=utf-8") << what;
  }
  // Valid JSON with a member of the wrong kind names the member.
  const std::pair<std::string, std::string> wrong_kind[] = {
      {R"({"interface":{"listen_port":51820}})", "listen_port: want a string"},
      {R"({"interface":{"is_tcp":"true"}})", "is_tcp: want true or false"},
      {R"({"peer":{"allowed_ip":["0.0.0.0/0"]}})", "allowed_ip: want a string"},
      {R"({"interface":"x"})", "interface: want an object"},
      {R"({"peer":[]})", "peer: want an object"},
  };
  for (const auto& [body, error] : wrong_kind) {
    CurlResult c = Post(body);
    EXPECT_EQ(c.status, 400) << body;
    EXPECT_EQ(c.body, R"({"status":"fail","error":")" + error + R"("})") << body;
  }
  CurlResult ok = Post(kGood);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok"})");
  // A body far wider than an apply is refused while it is read; one of
  // 150,000 members (1.7 MB) is over the body limit and refused unread.
  for (int members : {4000, 150000}) {
    std::string wide = "{";
    for (int i = 0; i < members; i++) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    wide += "}";
    const std::string file = "/tmp/tervane-wide-" + std::to_string(getpid()) + ".json";
    std::ofstream(file) << wide;
    CurlResult w =
        Curl("/api/setwg", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + file});
    std::filesystem::remove(file);
    if (members == 4000) {
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, R"({"status":"fail","error":"invalid JSON: more than 32 members in one object"})");
    } else {
      EXPECT_EQ(w.status, 413);
    }
  }
  // Only POST applies; a GET is refused like a bad body.
  CurlResult get = Curl("/api/setwg");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, R"({"status":"fail","error":"method: want POST, not GET"})");
}

// Every refusal names the member, changes nothing on the engine or the host,
// and the running configuration stays as it was.
TEST_F(ApiServerTest, RefusedRequestsNameTheFieldAndChangeNothing) {
  ASSERT_EQ(Post(kGood).status, 200);
  const size_t events = engine_.Events().size();
  const size_t calls = stubs_.Calls().size();
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "interface: missing"},
      {"null", "interface: missing"},
      {R"({"interface":{}})", "peer: missing"},
      {Replace(kGood, "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=", "abcd"), "public_key: "},
      {Replace(kGood, "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=", std::string(43, 'A') + "="), "public_key: "},
      {Replace(kGood, "YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=", "YVlOv4HZ0fzHWEE1mkmfx4n5Gkav"), "private_key: "},
      {Replace(kGood, "6SCkqAMj0V6OJSndx0B7TCqyG0vgf03sTwkW86/tjuQ=", "short"), "preshared_key: "},
      {Replace(kGood, "\"51820\"", "\"0\""), "listen_port: "},
      {Replace(kGood, "\"51820\"", "\"\""), "listen_port: "},
      {Replace(kGood, "10.99.0.6", "10.99.0.6/24"), "addresses: "},
      {Replace(kGood, "0.0.0.0/0", "0.0.0.0/33"), "allowed_ip: "},
      {Replace(kGood, "0.0.0.0/0", "10.0.0.1"), "allowed_ip: "},
      {Replace(kGood, "203.0.113.5:51820", "vpn.example:99999"), "endpoint: port 99999 is not a port 1-65535"},
      {Replace(kGood, "203.0.113.5:51820", "203.0.113.5"), "endpoint: "},
      {Replace(kGood, "203.0.113.5:51820", "no.such.name:51820"), "endpoint: no.such.name does not resolve"},
      {Replace(kGood, "\"25\"", "\"-1\""), "persistent_keepalive: "},
      // The public key of kGood's private key: the interface itself.
      {Replace(kGood, "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=", OwnPublicKey()), "public_key: is the interface's own"},
      {Replace(kGood, "\"25\"", "\"25\\nreplace_peers=true\""), "persistent_keepalive: "},
  };
  for (const auto& [body, want] : cases) {
    CurlResult c = Post(body);
    EXPECT_EQ(c.status, 400) << body;
    EXPECT_NE(c.body.find(R"({"status":"fail","error":")" + want), std::string::npos) << body << " -> " << c.body;
  }
  EXPECT_EQ(engine_.Events().size(), events);
  EXPECT_EQ(stubs_.Calls().size(), calls);
}

TEST_F(ApiServerTest, EmptyKeepaliveIsOffAndNamesAreResolved) {
  std::string body = Replace(Replace(kGood, "\"25\"", "\"\""), "203.0.113.5:51820", "vpn.example:51820");
  ASSERT_EQ(Post(body).status, 200);
  std::string set = engine_.Events().at(1);
  EXPECT_NE(set.find("\nendpoint=192.0.2.7:51820\npersistent_keepalive_interval=0\n"), std::string::npos) << set;
  EXPECT_EQ(routes_.Ep(), "192.0.2.7");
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
      "set:private_key=YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=\nlisten_port=51820\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\n"
      "s1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\npublic_key=+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=\npreshared_key=6SCkqAMj0V6OJSndx0B7TCqyG0vgf03sTwkW86/tjuQ=\nallowed_ip=0.0.0.0/0\n"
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
                     "Addresses:10.99.0.6 DNS:9.9.9.9 IsTCP:true IsServer:true IsGlobal:true} Peer:{PublicKey:+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs= "
                     "PresharedKey: PersistentKeepalive:25 AllowedIP:0.0.0.0/0 Endpoint:203.0.113.5:51820}}\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Success:\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs="), std::string::npos);
  EXPECT_EQ(log.find("6SCkqAMj0V6OJSndx0B7TCqyG0vgf03sTwkW86/tjuQ="), std::string::npos);
}

// The engine events of one apply of kGood with `endpoint`.
std::vector<std::string> ApplyEvents(const std::string& endpoint) {
  return {"down",
          "set:private_key=YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=\nlisten_port=51820\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\n"
          "s1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\npublic_key=+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=\npreshared_key=6SCkqAMj0V6OJSndx0B7TCqyG0vgf03sTwkW86/tjuQ=\nallowed_ip=0.0.0.0/0\n"
          "endpoint=" + endpoint + "\npersistent_keepalive_interval=25\n",
          "up"};
}

std::string WithEndpoint(const std::string& endpoint) {
  std::string body = kGood;
  return body.replace(body.find("203.0.113.5:51820"), 17, endpoint);
}

TEST_F(ApiServerTest, AppliesRunOneAtATimeInArrivalOrder) {
  engine_.HoldSets(true);
  auto first = PostAsync(kGood);
  ASSERT_TRUE(Eventually([&] { return engine_.Events().size() == 2; }));
  auto second = PostAsync(WithEndpoint("198.51.100.7:51820"));
  // The second waits while the first is inside the engine, and so do their
  // answers; the status is served meanwhile.
  EXPECT_EQ(Curl("/api/getwg").status, 200);
  EXPECT_EQ(engine_.Events().size(), 2u);
  EXPECT_TRUE(routes_.Ep().empty());
  engine_.HoldSets(false);
  EXPECT_EQ(first.get().body, R"({"status":"ok"})");
  EXPECT_EQ(second.get().body, R"({"status":"ok"})");
  std::vector<std::string> want = ApplyEvents("203.0.113.5:51820");
  for (const std::string& e : ApplyEvents("198.51.100.7:51820")) want.push_back(e);
  EXPECT_EQ(engine_.Events(), want);
  // The host ends in the state of the second.
  EXPECT_EQ(routes_.Ep(), "198.51.100.7");
}

TEST_F(ApiServerTest, StopLetsTheRunningApplyEndAndDropsTheRest) {
  engine_.HoldSets(true);
  auto first = PostAsync(kGood);
  ASSERT_TRUE(Eventually([&] { return engine_.Events().size() == 2; }));
  auto second = PostAsync(WithEndpoint("198.51.100.7:51820"));
  ASSERT_TRUE(Eventually([&] { return NewLog().find("198.51.100.7") != std::string::npos; }));
  EXPECT_FALSE(api_->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  // The dropped one is answered at once.
  CurlResult dropped = second.get();
  EXPECT_EQ(dropped.status, 503);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine_.HoldSets(false);
  });
  EXPECT_TRUE(api_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  release.join();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(engine_.Events(), ApplyEvents("203.0.113.5:51820"));
  EXPECT_EQ(routes_.Ep(), "203.0.113.5");
  // Later requests are refused, not queued for ever.
  EXPECT_EQ(Post(kGood).status, 503);
}

// An engine failure is answered with its reason, leaves the routes alone
// and puts the previous configuration back.
TEST_F(ApiServerTest, EngineFailureIsAnsweredAndThePreviousConfigurationRestored) {
  ASSERT_EQ(Post(kGood).status, 200);
  const std::string good_set = engine_.Events().at(1);
  const size_t calls = stubs_.Calls().size();
  engine_.SetSetError("IPC error -48: failed to set listen_port");
  const std::string other = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  engine_.SetSetErrorOnce(true);
  CurlResult c = Post(Replace(kGood, "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=", other));
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, R"({"status":"fail","error":"engine: IPC error -48: failed to set listen_port; the previous )"
                    R"(configuration is back in force"})");
  std::vector<std::string> events = engine_.Events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[3], "down");
  EXPECT_EQ(events[5], "down");
  // The restore takes the failed apply's peer out and sets the old one again.
  EXPECT_EQ(events[6], Replace(good_set, "public_key=+K8I", "public_key=" + other + "\nremove=true\npublic_key=+K8I"));
  EXPECT_EQ(events[7], "up");
  for (size_t i = calls; i < stubs_.Calls().size(); i++) {
    EXPECT_NE(stubs_.Calls()[i][2], "route") << "route command run";
  }
  EXPECT_NE(NewLog().find("[ERROR] Failed to set peer config: IPC error -48: failed to set listen_port\n"),
            std::string::npos);
}

// The console keeps one peer: a new key takes the old peer out in the same
// set, and the status shows the console's peer, found by its key.
TEST_F(ApiServerTest, NewPeerKeyReplacesTheConsolesPeer) {
  ASSERT_EQ(Post(kGood).status, 200);
  const std::string other = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  ASSERT_EQ(Post(Replace(kGood, "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=", other)).status, 200);
  std::string set = engine_.Events().at(4);
  EXPECT_NE(set.find("h4=66\npublic_key=+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=\nremove=true\npublic_key=" +
                     other + "\n"),
            std::string::npos)
      << set;
  // Another peer (from the control socket) comes last; the console's is shown.
  engine_.SetGet("listen_port=51820\npublic_key=" + other +
                 "\ntx_bytes=65000000\nstate=connected\npublic_key=cXVpdGUgYW5vdGhlciBwZWVyIGFkZGVkIGJ5IHNvY2s=\n"
                 "tx_bytes=0\nstate=disconnected\n");
  CurlResult st = Curl("/api/getwg");
  EXPECT_NE(st.body.find("\"tx_bytes\": \"65000000\""), std::string::npos) << st.body;
  EXPECT_NE(st.body.find("\"public_key\": \"" + other + "\""), std::string::npos) << st.body;
}

// An apply that takes too long is answered at the deadline.
class ShortDeadlineTest : public ApiServerTest {
 protected:
  ShortDeadlineTest() : ApiServerTest(Options()) {}
  static ApiOptions Options() {
    ApiOptions o;
    o.answer_deadline = std::chrono::milliseconds(200);
    return o;
  }
};

TEST_F(ShortDeadlineTest, SlowApplyIsAnsweredAtTheDeadline) {
  engine_.HoldSets(true);
  CurlResult c = Post(kGood);
  EXPECT_EQ(c.status, 504);
  EXPECT_NE(c.body.find("apply: not finished after 0 s"), std::string::npos) << c.body;
  engine_.HoldSets(false);
}

TEST_F(ApiServerTest, MalformedHttpGetsClearAnswers) {
  std::string chunked = Raw(
      "POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(chunked.find(R"({"status":"fail","error":"read body failed"})"), std::string::npos) << chunked;
  // Beyond the route's body limit (64 KiB): declared up front, or sent
  // chunked, it is refused before the body is read.
  std::string too_long = Raw("POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nContent-Length: 17000000\r\n\r\n{}");
  EXPECT_EQ(too_long.substr(0, 12), "HTTP/1.1 413") << too_long;
  std::string big_chunk =
      Raw("POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n{\"peer\":");
  EXPECT_EQ(big_chunk.substr(0, 12), "HTTP/1.1 413") << big_chunk;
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

// Dial opens a TCP connection to the service from `from` (any loopback
// address: Linux answers the whole of 127/8).
int Dial(uint16_t port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void Send(int fd, std::string_view bytes) {
  // The server may have closed it already: no SIGPIPE for that.
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Closed by the server: reading gives the end of the stream (or a reset).
bool ClosedByServer(int fd) {
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// Only the header is sent (then the client stops sending): the answer comes
// from it alone, where a server that waits for the body would answer nothing.
TEST_F(ApiServerTest, RequestsAreDecidedFromTheirHeader) {
  struct Case {
    const char* name;
    const char* head;
    const char* status;
  };
  const Case cases[] = {
      {"foreign host", "POST /api/setwg HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 16000000\r\n\r\n", "403"},
      {"cross origin",
       "POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nOrigin: http://evil.example\r\nContent-Length: 1000\r\n\r\n",
       "403"},
      {"declared too long", "POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nContent-Length: 100000\r\n\r\n", "413"},
      {"console too", "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 65537\r\n\r\n", "413"},
      {"chunk too long", "POST /api/setwg HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\n",
       "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Raw(c.head);
    EXPECT_EQ(out.substr(0, 13), std::string("HTTP/1.1 ") + c.status + " ") << out;
  }
  EXPECT_TRUE(engine_.Events().empty());
  // A body at the limit is still read and judged by the handler; one byte
  // more is not.
  std::string body(kDefaultBodyLimit, ' ');
  body.replace(0, 2, "{}");
  CurlResult at = Post(body);
  EXPECT_NE(at.status, 413);
  EXPECT_EQ(at.body.rfind("{\"status\":", 0), 0u) << at.body;
  EXPECT_EQ(Post(body + " ").status, 413);
}

// Connections that sent a header and trickle their body fill every slot;
// a status request still gets in, because the one that has gone longest
// without progress makes room for it.
TEST_F(ApiServerTest, TricklingClientsCannotLockTheServiceOut) {
  engine_.SetGet("listen_port=51822\n");
  std::vector<int> fds;
  for (int i = 0; i < 150; i++) {
    // From several addresses, so that the bound on all connections is met,
    // not only the one per source.
    std::string from = "127.0.0." + std::to_string(2 + i % 8);
    int fd = Dial(server_->port(), from.c_str());
    Send(fd, "POST /api/setwg HTTP/1.1\r\nHost: " + base_.substr(7) + "\r\nContent-Length: 60000\r\n\r\n{");
    fds.push_back(fd);
  }
  for (int round = 0; round < 5; round++) {
    CurlResult c = Curl("/api/getwg");
    EXPECT_EQ(c.status, 200);
    for (int fd : fds) Send(fd, " ");
  }
  for (int fd : fds) close(fd);
}

// One source cannot take more than its share of the connections: beyond it
// its own longest-silent connection goes, so others keep their slots.
TEST_F(ApiServerTest, ConnectionsPerSourceAreCapped) {
  std::vector<int> others, greedy;
  for (int i = 0; i < 8; i++) {
    others.push_back(Dial(server_->port(), "127.0.0.3"));
    Send(others.back(), "GET /api/getwg HTTP/1.1\r\nHo");
  }
  for (int i = 0; i < 40; i++) {
    greedy.push_back(Dial(server_->port(), "127.0.0.2"));
    Send(greedy.back(), "GET /api/getwg HTTP/1.1\r\nHo");
  }
  // The first eight of the greedy source were closed, nothing else.
  EXPECT_TRUE(Eventually([&] {
    int closed = 0;
    for (int i = 0; i < 8; i++) closed += ClosedByServer(greedy[static_cast<size_t>(i)]);
    return closed == 8;
  }));
  EXPECT_EQ(Curl("/api/getwg").status, 200);
  for (size_t i = 8; i < greedy.size(); i++) EXPECT_FALSE(ClosedByServer(greedy[i])) << i;
  for (int fd : others) EXPECT_FALSE(ClosedByServer(fd));
  for (int fd : greedy) close(fd);
  for (int fd : others) close(fd);
}

// With a list of console users, the owner of the client's socket decides: a
// real unprivileged user's curl is refused, root's request is served.
TEST(HttpServer, OnlyConsoleUsersAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run curl as another user";
  Router router;
  router.Handle("/", [](const Request&, Response& res) { res.body = "served"; });
  router.AllowUsers({});
  HttpServer server(router);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  router.AllowHosts(ServiceHosts("127.0.0.1", server.port()));
  std::thread serve([&] { (void)server.Serve(); });  // ends with ErrServerClosed at Shutdown
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  hostexec::ProcessRunner runner;
  Argv curl = {"curl", "-sS", "--max-time", "30", "-X", "POST", "--data-binary", "{}", "-w", " %{http_code}", url};
  Argv as_nobody = {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"};
  as_nobody.insert(as_nobody.end(), curl.begin(), curl.end());
  hostexec::Result other = runner.Run(as_nobody, hostexec::Capture::kStdoutOnly);
  EXPECT_FALSE(other.err) << other.err.message();
  EXPECT_NE(other.output.find(" 403"), std::string::npos) << other.output;
  hostexec::Result root = runner.Run(curl, hostexec::Capture::kStdoutOnly);
  EXPECT_EQ(root.output, "served 200");
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  serve.join();
}

// A request has one deadline for header and body together: trickling bytes
// does not extend it.
TEST(HttpServer, ARequestHasOneDeadlineHoweverItTrickles) {
  Router router;
  router.Handle("/", [](const Request&, Response& res) { res.body = "served"; });
  HttpServer server(router);
  server.SetRequestTimeoutForTest(std::chrono::milliseconds(300));
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  router.AllowHosts(ServiceHosts("127.0.0.1", server.port()));
  std::thread serve([&] { (void)server.Serve(); });  // ends with ErrServerClosed at Shutdown
  int fd = Dial(server.port());
  Send(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_TRUE(Eventually([&] {
    Send(fd, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ClosedByServer(fd);
  }));
  close(fd);
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  serve.join();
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

// Asio code that belongs to the loop thread checks it: a call from another
// thread while the loop runs aborts instead of racing with the loop.
TEST(HttpServerDeathTest, LoopOnlyCallFromAnotherThreadAborts) {
  if (!kLoopThreadChecks) GTEST_SKIP() << "loop-thread checks are compiled into debug and sanitizer builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Router router;
        router.Handle("/", [](const Request&, Response& res) { res.body = "up"; });
        HttpServer server(router);
        if (server.Listen("127.0.0.1:0")) std::abort();
        std::thread serve([&] { (void)server.Serve(); });
        // An answer proves the loop is running on `serve`.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        constexpr char kGet[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        char c;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            write(fd, kGet, sizeof kGet - 1) != ssize_t(sizeof kGet - 1) || read(fd, &c, 1) != 1) {
          std::abort();
        }
        HttpServerTestPeer::Stop(server);
        serve.join();  // not reached
      },
      "http_server.cc:[0-9]+: loop-only code called off the loop thread");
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
