#include "control/main/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/hostport.h"
#include "base/log_sink.h"
#include "control/api/handlers.h"
#include "control/api/http_server.h"
#include "control/api/metrics.h"
#include "control/api/router.h"
#include "control/logger/logger.h"
#include "control/main/cmdline.h"
#include "control/main/notify.h"
#include "control/route/route.h"
#include "control/settings/settings.h"
#include "engine/device/logger.h"

namespace tervane::daemon {

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};
// How long the exit waits for a running apply before it restores the routes.
constexpr std::chrono::seconds kApplyDeadline{10};
constexpr int kCapNetAdmin = 12;

// WriteDirect writes text to fd before the log's writer runs (usage,
// version, settings errors): the process ends right after.
void WriteDirect(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// HasNetAdmin: CAP_NET_ADMIN is in the effective set, which creating the
// interface and changing routes take (root has it, and so has a service
// whose capabilities were narrowed to it).
bool HasNetAdmin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> kCapNetAdmin) & 1;
  }
  return geteuid() == 0;
}

// One HTTP service: its server and the thread that serves it.
struct Service {
  explicit Service(const api::Router& router) : server(router) {}
  api::HttpServer server;
  std::thread task;

  void Start(std::string_view name) {
    task = std::thread([this, name = std::string(name)] {
      Error err = server.Serve();
      if (err && !err.Is(api::HttpServer::ErrServerClosed())) {
        log::Progress(name + " error: " + err.message());
      }
    });
  }
  void Stop(std::chrono::steady_clock::time_point deadline) {
    // The result is not examined: at the deadline the remaining
    // connections are cut and the shut-down goes on.
    (void)server.Shutdown(deadline);
    if (task.joinable()) task.join();
  }
};

// ListenOrExit binds `addr`; when it cannot, the start ends naming it.
void ListenOrExit(Service& svc, const std::string& addr, std::string_view what) {
  if (Error err = svc.server.Listen(addr)) {
    log::Progress(std::string(what) + " error: " + err.message());
    logger::Errorf("Cannot serve {} on {}: {}", what, addr, err);
    logger::ExitProcess(1);
  }
}

std::string HostOf(const std::string& addr) {
  std::string host;
  uint16_t port = 0;
  // Cannot fail: settings checked the address.
  (void)SplitHostPortNumber(addr, &host, &port);
  return host;
}

}  // namespace

void DaemonMain(int argc, char** argv) {
  const Parsed cmd = ParseCommandLine(argc, argv);
  switch (cmd.command) {
    case Command::kHelp:
      WriteDirect(STDOUT_FILENO, Usage());
      ::_exit(0);
    case Command::kVersion:
      WriteDirect(STDOUT_FILENO, std::string("tervaned ") + Version() + "\n");
      ::_exit(0);
    case Command::kBad:
      WriteDirect(STDERR_FILENO, "tervaned: unknown argument " + Quote(cmd.bad) + "\n\n" + Usage());
      ::_exit(2);
    case Command::kRun:
      break;
  }

  // The signals are blocked before any thread exists, so every thread
  // inherits the mask and only the sigwait below ever receives them.
  // SIGINT and SIGTERM stay blocked during shut-down: a second Ctrl+C has
  // no effect.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A control or HTTP client that hangs up must not end the daemon; writes
  // to it fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  settings::Settings s;
  if (Error err = settings::LoadSettings(&s)) {
    WriteDirect(STDERR_FILENO, "tervaned: " + err.message() + "\n");
    ::_exit(1);
  }
  if (!HasNetAdmin()) {
    WriteDirect(STDERR_FILENO, "tervaned: needs root: creating interface " + s.ifname +
                                   " and changing routes take the CAP_NET_ADMIN capability\n");
    ::_exit(1);
  }

  logger::InitLogger(s.log_file, s.log_level);
  // From here on no line waits for its output.
  log::StartWriter();

  // The ports are bound first: one that cannot be had ends the start
  // before the interface exists (and before the route recovery, which
  // comes first among the changes to the host).
  api::Router router;
  Service http(router);
  ListenOrExit(http, s.http_addr, "HTTP server");
  api::Router metrics_router;
  std::unique_ptr<Service> metrics;
  if (!s.metrics_addr.empty()) {
    metrics = std::make_unique<Service>(metrics_router);
    ListenOrExit(*metrics, s.metrics_addr, "Metrics server");
  }

  // Creates the tunnel manager; ends the process when that fails.
  api::wgApi& wgapi = api::RegisterHandlers(router, s, metrics ? &metrics_router : nullptr);

  if (s.console_uids) router.AllowUsers(*s.console_uids);
  router.AllowHosts(api::ServiceHosts(HostOf(s.http_addr), http.server.port()));
  log::Progress("Listening on " + s.http_addr + " ...");
  http.Start("HTTP server");
  if (metrics) {
    metrics_router.AllowHosts(api::MetricsHosts(HostOf(s.metrics_addr), metrics->server.port()));
    log::Progress("Metrics on " + s.metrics_addr + " ...");
    metrics->Start("Metrics server");
  }
  // The control socket is open (the manager made it) and HTTP is served.
  if (Error err = Notify("READY=1")) logger::Errorf("{}", err);

  log::Progress("Press Ctrl+C to stop");
  int sig = 0;
  for (;;) {
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    log::ReopenFile();  // log rotation moved the file away
  }

  (void)Notify("STOPPING=1");  // the manager waits for the exit anyway
  log::Progress("Shutting down...");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  http.Stop(deadline);
  if (metrics) metrics->Stop(deadline);

  // No apply starts any more; one that is running may still be adding
  // routes, so the restore waits for it (bounded).
  if (!wgapi.Stop(std::chrono::steady_clock::now() + kApplyDeadline)) {
    logger::Errorf("An apply is still running after {} s; restoring the routes anyway", kApplyDeadline.count());
  }
  route::Down(route::Ep());

  log::Progress("✅ Exit cleanly.");
  // The engine is not closed: its threads end with the process, so the
  // process ends here without running destructors that would wait for them.
  logger::ExitProcess(0);
}

}  // namespace tervane::daemon
