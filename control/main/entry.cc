#include "control/main/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/hostport.h"
#include "control/api/handlers.h"
#include "control/api/http_server.h"
#include "control/api/router.h"
#include "control/logger/logger.h"
#include "control/route/route.h"
#include "control/settings/settings.h"
#include "engine/device/logger.h"

namespace tervane::daemon {

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};
// How long the exit waits for a running apply before it restores the routes.
constexpr std::chrono::seconds kApplyDeadline{10};

// PrintLine writes one progress line to standard output with a single
// write, so it never mixes with log lines of other threads.
void PrintLine(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void DaemonMain() {
  // The signals are blocked before any thread exists, so every thread
  // inherits the mask and only the sigwait below ever receives them. They
  // stay blocked during shut-down: a second Ctrl+C has no effect.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A control or HTTP client that hangs up must not end the daemon; writes
  // to it fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  settings::Settings s;
  if (Error err = settings::LoadSettings(&s)) {
    PrintLine(STDERR_FILENO, "tervaned: " + err.message());
    logger::ExitProcess(1);
  }

  logger::InitLogger(s.log_file, s.log_level);

  api::Router router;
  // Creates the tunnel manager; ends the process when that fails.
  api::WgApi& wgapi = api::RegisterHandlers(router, s);

  api::HttpServer server(router);
  PrintLine(STDOUT_FILENO, "Listening on " + s.http_addr + " ...");
  Error listen_err = server.Listen(s.http_addr);
  std::thread http_task;
  if (listen_err) {
    // The daemon goes on without its HTTP service until it is stopped.
    PrintLine(STDOUT_FILENO, "HTTP server error: " + listen_err.message());
  } else {
    std::string host;
    uint16_t port = 0;
    // Cannot fail: settings checked the address.
    (void)SplitHostPortNumber(s.http_addr, &host, &port);
    router.AllowHosts(api::ServiceHosts(host, server.port()));
    http_task = std::thread([&server] {
      Error err = server.Serve();
      if (err && !err.Is(api::HttpServer::ErrServerClosed())) {
        PrintLine(STDOUT_FILENO, "HTTP server error: " + err.message());
      }
    });
  }

  PrintLine(STDOUT_FILENO, "Press Ctrl+C to stop");
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }

  PrintLine(STDOUT_FILENO, "Shutting down...");
  // The result is not examined: at the deadline the remaining connections
  // are cut and the shut-down goes on.
  (void)server.Shutdown(std::chrono::steady_clock::now() + kShutdownDeadline);
  if (http_task.joinable()) http_task.join();

  // No apply starts any more; one that is running may still be adding
  // routes, so the restore waits for it (bounded).
  if (!wgapi.Stop(std::chrono::steady_clock::now() + kApplyDeadline)) {
    logger::Errorf("An apply is still running after {} s; restoring the routes anyway", kApplyDeadline.count());
  }
  route::Down(route::Ep());

  device::FlushQueuedLog(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  PrintLine(STDOUT_FILENO, "✅ Exit cleanly.");
  // The engine is not closed: its threads end with the process, so the
  // process ends here without running destructors that would wait for them.
  logger::ExitProcess(0);
}

}  // namespace tervane::daemon
