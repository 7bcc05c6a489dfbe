// The control service's HTTP API: the web console, the status, the saved
// configuration and the apply endpoints, and the apply itself.
//
// wgApi is shared by the HTTP server's threads; no handler blocks. An apply
// request is checked whole on the HTTP thread, then queued and run, one at a
// time and in arrival order, on the one apply worker wgApi owns, which holds
// no lock of wgApi while it works. The request is answered with the apply's
// outcome once it has ended (or, at the latest, after the answer deadline).
// Stop (or the destructor) ends the worker.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "control/api/router.h"
#include "control/api/wgrequest.h"
#include "control/hostexec/hostexec.h"
#include "control/hostexec/table.h"
#include "control/route/route.h"
#include "control/settings/settings.h"

namespace tervane::api {

// Engine: what the API needs from the tunnel engine. The manager's device
// satisfies it through a thin adapter; tests use a fake. Implementations
// must be safe to call from several threads.
class Engine {
 public:
  virtual ~Engine() = default;
  // The configuration protocol's get output.
  virtual Error IpcGet(std::string& out) = 0;
  // One configuration-protocol set operation.
  virtual Error IpcSet(std::string_view config) = 0;
  virtual Error Up() = 0;
  virtual Error Down() = 0;
};

// Resolve gives an IP address of a host name (the system resolver by
// default); the error says why there is none.
using Resolver = std::function<Error(const std::string& host, std::string* address)>;
Error ResolveWithSystem(const std::string& host, std::string* address);

// The host side of an apply; every member must outlive the wgApi.
struct HostDeps {
  hostexec::Runner* runner = nullptr;
  const hostexec::Table* table = nullptr;
  route::HostRoutes* routes = nullptr;
  route::Print print;  // DNS progress lines
  Resolver resolve = ResolveWithSystem;
};

// HostDeps of the real host.
HostDeps RealHost();

// Fixed values of an apply.
inline constexpr char kInterfaceName[] = "utun9";
const std::vector<std::string>& ApplyDnsServers();

// What a wgApi is made with beyond the engine and the host.
struct ApiOptions {
  std::string iface = kInterfaceName;  // the tunnel interface applies configure
  // The engine's configuration before any apply: what a first apply that
  // the engine refuses goes back to.
  std::string base_config;
  // Where the last applied configuration is kept; "" keeps none.
  std::string saved_path;
  // An apply request is answered at the latest this long after it arrived.
  std::chrono::milliseconds answer_deadline{20000};
};

// ApplyPlan: what an apply installs, computed from a checked request.
struct ApplyPlan {
  std::string config;    // configuration-protocol text
  std::string address;   // interface address, as requested
  std::string endpoint;  // the peer's endpoint, a name resolved
};

class wgApi {
 public:
  // Applies waiting beyond the running one; a request beyond them is
  // answered 503 and changes nothing.
  static constexpr size_t kMaxQueued = 8;

  // Starts the apply worker; loads the saved configuration, if any.
  wgApi(Engine& engine, HostDeps host, ApiOptions options = {});
  // Stops the worker after the applies already queued.
  ~wgApi();

  void handleIndex(const Request& req, Response& res);
  void handleGetWG(const Request& req, Response& res);
  void handleSetWG(const Request& req, Response& res);
  // The saved configuration for the page, without its secrets.
  void HandleLoadWG(const Request& req, Response& res);

  // ApplySaved queues an apply of the saved configuration (autoconnect);
  // false when nothing is saved. Its outcome is logged.
  bool ApplySaved();

  // WaitApplies returns once every apply accepted so far has ended (tests).
  void WaitApplies();
  // Stop drops the applies still waiting (answered 503), lets the running
  // one finish and waits for it until `deadline`; no apply starts
  // afterwards. True when no apply is running on return.
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Job;
  struct Outcome {
    int status = 200;
    std::string error;  // empty: applied
  };

  void WorkerLoop();
  // Runs one apply (resolve, plan, install, restore on an engine failure,
  // save) on the worker.
  Outcome Run(const WGRequest& req);
  // Installs a plan; an error is an engine failure (nothing after it ran).
  Error Install(const ApplyPlan& plan);
  // Puts the engine back to `config` after an engine failure.
  void Restore(const std::string& config);
  // False when the address step failed (logged); the apply goes on.
  bool SetAddress(const std::string& addr);
  // Queues a job (taking it); false, leaving it, when full or stopping.
  bool Enqueue(std::unique_ptr<Job>& job);

  // Constant after construction.
  Engine& engine_;
  const HostDeps host_;
  const ApiOptions options_;

  // Leaf lock: never held while an apply runs.
  Mutex mu_;
  CondVar changed_;  // queue_, running_ or stopping_ changed
  std::deque<std::unique_ptr<Job>> queue_ TV_GUARDED_BY(mu_);
  bool running_ TV_GUARDED_BY(mu_) = false;
  bool stopping_ TV_GUARDED_BY(mu_) = false;
  // The last configuration in force (loaded from the saved file at start),
  // with its secrets; the console's peer is its public key.
  std::optional<WGRequest> applied_ TV_GUARDED_BY(mu_);
  // What this process's last successful apply put into the engine (a name
  // resolved): what an apply the engine refuses goes back to.
  std::optional<WGRequest> in_force_ TV_GUARDED_BY(mu_);

  std::thread worker_;  // started last in the constructor
};

// RegisterRoutes registers "/", "/api/getwg", "/api/setwg" and
// "/api/loadwg" bound to `api`.
void RegisterRoutes(Router& router, wgApi& api);

// RegisterHandlers restores host routes a dead process left (the state
// directory's route file), creates the tunnel manager from `s` and registers
// the routes on `router`; with autoconnect it then queues an apply of the
// saved configuration. When the manager cannot be created the process ends
// with "Failed to create WireGuard manager: %v". The manager and the API it
// serves (returned, for stopping its applies at exit) stay alive for the
// rest of the process. `metrics_only`, when given, gets "/metrics" as well
// (the read-only listener of TERVANE_METRICS_ADDR).
wgApi& RegisterHandlers(Router& router, const settings::Settings& s, Router* metrics_only = nullptr);

// The web console page, stored in the binary.
std::string_view IndexPage();

}  // namespace tervane::api
