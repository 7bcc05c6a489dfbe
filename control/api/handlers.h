// The control service's HTTP API: the web console, the status and the
// apply endpoints, and the apply itself.
//
// WgApi is shared by all request threads. Handlers hold `mu_` shared, as
// nothing takes it exclusively they never wait for each other. Each
// accepted apply runs in a thread of its own that holds no lock of WgApi;
// applies are not serialised against each other (the engine serialises its
// own configuration). The destructor joins every apply thread.
#pragma once

#include <atomic>
#include <list>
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
inline constexpr int kPrefixLength = 16;
const std::vector<std::string>& ApplyDnsServers();

class WgApi {
 public:
  // `iface` is the tunnel interface that applies configure.
  WgApi(Engine& engine, HostDeps host, std::string iface = kInterfaceName);
  ~WgApi();

  void HandleIndex(const Request& req, Response& res);
  void HandleGetWG(const Request& req, Response& res);
  void HandleSetWG(const Request& req, Response& res);

  // Apply runs the apply steps on the calling thread.
  void Apply(const WGRequest& req);
  // WaitApplies joins every apply thread started so far (tests).
  void WaitApplies();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void SetAddress(const std::string& addr);

  // Constant after construction.
  Engine& engine_;
  const HostDeps host_;
  const std::string iface_;

  // Held shared by the handlers; see the class comment.
  RWMutex mu_;

  Mutex tasks_mu_;  // leaf lock
  std::list<Task> tasks_ TV_GUARDED_BY(tasks_mu_);
};

// RegisterRoutes registers "/", "/api/getwg" and "/api/setwg" bound to `api`.
void RegisterRoutes(Router& router, WgApi& api);

// RegisterHandlers creates the tunnel manager from `s` and registers the
// routes on `router`. When the manager cannot be created the process ends
// with "Failed to create WireGuard manager: %v". The manager and the API it
// serves stay alive for the rest of the process.
void RegisterHandlers(Router& router, const settings::Settings& s);

// The web console page, stored in the binary.
std::string_view IndexPage();

}  // namespace tervane::api
