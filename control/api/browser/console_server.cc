// The control service with a fake engine and a host that is never touched,
// for driving the web console from a browser in tests.
//
//   api_console_server [host:port]    (default 127.0.0.1:8080)
//
// Prints "READY" once it listens. The fake engine's transfer counters grow
// after the first apply, so a page that polls the status sees them change.
// Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <thread>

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
  CountingEngine() { SetGet("listen_port=51822\ntx_bytes=0\nrx_bytes=0\n"); }
  Error IpcSet(std::string_view config) override {
    SetGet("listen_port=51822\ntx_bytes=1536\nrx_bytes=3145728\n");
    return FakeEngine::IpcSet(config);
  }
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
  api::WgApi wgapi(engine, api::HostDeps{&runner, &table, &routes, route::PrintStdout});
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
