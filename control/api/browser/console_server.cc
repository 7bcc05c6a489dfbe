// The control service with a fake engine and a host that is never touched,
// for driving the web console from a browser in tests.
//
//   api_console_server [host:port [state dir]]    (default 127.0.0.1:8080)
//
// With a state directory the applied configuration is saved there, and a
// server started again on it offers it to the page's 加载配置. Each set
// takes 300 ms, so that the page is seen waiting for its answer.
// Prints "READY" once it listens. Before the first apply the fake engine's
// peer is disconnected with zero counters; after it the peer is connected,
// has sent 1.5 KB and its received bytes grow by 3 MB with every status
// read, so a page that polls the status sees the state, the totals and the
// receive rate change.
// Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/hostport.h"
#include "control/api/fake_engine.h"
#include "control/api/handlers.h"
#include "control/api/http_server.h"
#include "control/logger/logger.h"

namespace {

using namespace tervane;

// Answers every host program with success and no output.
class NoHostRunner : public hostexec::Runner {
 public:
  hostexec::Result Run(const hostexec::Argv&, hostexec::Capture) override { return {}; }
  bool Has(const std::string&) override { return true; }
};

class CountingEngine : public api::FakeEngine {
 public:
  CountingEngine() {
    SetGet("listen_port=51822\npublic_key=x\ntry_num=0\nstate=disconnected\ntx_bytes=0\nrx_bytes=0\n");
  }
  Error IpcSet(std::string_view config) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The peer is the one the last set named.
    size_t at = config.rfind("public_key=");
    if (at != std::string_view::npos) {
      std::string_view key = config.substr(at + 11);
      MutexLock l(mu_);
      peer_ = std::string(key.substr(0, key.find('\n')));
    }
    applied_.store(true);
    return FakeEngine::IpcSet(config);
  }
  Error IpcGet(std::string& out) override {
    if (applied_.load()) {
      const uint64_t n = ++reads_;
      std::string peer;
      {
        MutexLock l(mu_);
        peer = peer_;
      }
      SetGet(fmt::format("listen_port=51822\npublic_key={}\nendpoint=203.0.113.5:51820\ntry_num=3\n"
                         "state=connected\ntx_bytes=1536\nrx_bytes={}\n",
                         peer, 3145728 * n));
    }
    return FakeEngine::IpcGet(out);
  }

 private:
  std::atomic<bool> applied_{false};
  std::atomic<uint64_t> reads_{0};
  Mutex mu_;
  std::string peer_ TV_GUARDED_BY(mu_);
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:8080";
  logger::InitLogger("", "debug");

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  NoHostRunner runner;
  const hostexec::Table& table = hostexec::NativeTable();
  route::HostRoutes routes(runner, table, route::PrintStdout);
  CountingEngine engine;
  api::ApiOptions options;
  if (argc > 2) options.saved_path = std::string(argv[2]) + "/console.json";
  api::wgApi wgapi(engine, api::HostDeps{&runner, &table, &routes, route::PrintStdout}, options);
  api::Router router;
  api::RegisterRoutes(router, wgapi);
  api::HttpServer server(router);
  if (Error err = server.Listen(address)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::string host;
  uint16_t port = 0;
  if (Error err = SplitHostPortNumber(address, &host, &port)) return 1;  // Listen took it
  router.AllowHosts(api::ServiceHosts(host, server.port()));
  std::printf("READY\n");
  std::fflush(stdout);
  // Serve ends with ErrServerClosed at the shut-down below; nothing else to do.
  std::thread serve([&] { (void)server.Serve(); });
  int sig;
  sigwait(&sigs, &sig);
  // A test server: at the deadline the connections are cut, which is fine.
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serve.join();
  return 0;
}
