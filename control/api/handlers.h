// The control service's HTTP API: the web console, the status and the
// apply endpoints, and the apply itself.
//
// WgApi is shared by the HTTP server's threads; the handlers never block on
// an apply. Accepted applies are queued and run one at a time, in arrival
// order, on the one apply worker WgApi owns, which holds no lock of WgApi
// while it works. Stop (or the destructor) ends the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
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

// The host side of an apply; every member must outlive the WgApi.
struct HostDeps {
  hostexec::Runner* runner = nullptr;
  const hostexec::Table* table = nullptr;
  route::HostRoutes* routes = nullptr;
  route::Print print;  // DNS progress lines
};

// HostDeps of the real host.
HostDeps RealHost();

// Fixed values of an apply.
inline constexpr char kInterfaceName[] = "utun9";
const std::vector<std::string>& ApplyDnsServers();

// ApplyPlan: what an apply installs, computed (and checked) from a request
// before anything is changed.
struct ApplyPlan {
  std::string config;    // configuration-protocol text
  std::string address;   // interface address, as requested
  std::string endpoint;  // the peer's endpoint
};

// PlanApply validates `req` and computes its plan; an error means nothing
// may be installed.
Error PlanApply(const WGRequest& req, ApplyPlan& out);

class WgApi {
 public:
  // Applies waiting beyond the running one; a request beyond them is
  // answered 503 and changes nothing.
  static constexpr size_t kMaxQueued = 8;

  // `iface` is the tunnel interface that applies configure. Starts the
  // apply worker.
  WgApi(Engine& engine, HostDeps host, std::string iface = kInterfaceName);
  // Stops the worker after the applies already queued.
  ~WgApi();

  void HandleIndex(const Request& req, Response& res);
  void HandleGetWG(const Request& req, Response& res);
  void HandleSetWG(const Request& req, Response& res);

  // Install runs the apply steps of a plan on the calling thread and logs
  // its outcome ("✅ …" or "❌ …").
  void Install(const ApplyPlan& plan);
  // WaitApplies returns once every apply accepted so far has ended (tests).
  void WaitApplies();
  // Stop drops the applies still waiting, lets the running one finish and
  // waits for it until `deadline`; no apply starts afterwards. True when no
  // apply is running on return.
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  void WorkerLoop();
  // False when the address step failed (logged); the apply goes on.
  bool SetAddress(const std::string& addr);

  // Constant after construction.
  Engine& engine_;
  const HostDeps host_;
  const std::string iface_;

  // Leaf lock: never held while an apply runs.
  Mutex mu_;
  std::condition_variable_any changed_;  // queue_, running_ or stopping_ changed
  std::deque<ApplyPlan> queue_ TV_GUARDED_BY(mu_);
  bool running_ TV_GUARDED_BY(mu_) = false;
  bool stopping_ TV_GUARDED_BY(mu_) = false;

  std::thread worker_;  // started last in the constructor
};

// RegisterRoutes registers "/", "/api/getwg" and "/api/setwg" bound to `api`.
void RegisterRoutes(Router& router, WgApi& api);

// RegisterHandlers creates the tunnel manager from `s` and registers the
// routes on `router`. When the manager cannot be created the process ends
// with "Failed to create WireGuard manager: %v". The manager and the API it
// serves (returned, for stopping its applies at exit) stay alive for the
// rest of the process.
WgApi& RegisterHandlers(Router& router, const settings::Settings& s);

// The web console page, stored in the binary.
std::string_view IndexPage();

}  // namespace tervane::api
