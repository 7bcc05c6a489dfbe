#include <fmt/format.h>

#include "control/api/handlers.h"
#include "control/api/metrics.h"
#include "control/logger/logger.h"
#include "control/wgmgr/wgmgr.h"
#include "engine/device/device.h"

namespace tervane::api {

namespace {

// DeviceEngine: the manager's engine device seen through Engine.
class DeviceEngine : public Engine {
 public:
  explicit DeviceEngine(device::Device* d) : d_(d) {}
  Error IpcGet(std::string& out) override { return d_->IpcGet(&out); }
  Error IpcSet(std::string_view config) override { return d_->IpcSet(config); }
  Error Up() override { return d_->Up(); }
  Error Down() override { return d_->Down(); }

 private:
  device::Device* const d_;
};

}  // namespace

wgApi& RegisterHandlers(Router& router, const settings::Settings& s, Router* metrics_only) {
  // Crash leftovers are repaired first: a daemon that died with its routes
  // in place left the host without a default route. The file is named after
  // the configured interface name, the one a restart asks for again.
  route::Default().SetStateFile(s.state_dir + "/routes-" + s.ifname);
  route::Default().Recover();

  std::unique_ptr<wgmgr::WireGuardManager> mgr;
  wgmgr::Options o;
  o.ifname = s.ifname;
  o.mtu = s.mtu;
  o.private_key = s.private_key;
  o.listen_port = s.listen_port;
  o.socket_dir = s.socket_dir;
  o.pipe_password = s.pipe_password;
  o.bind_batch = s.bind_batch;
  o.tun_offload = s.tun_offload;
  o.lanes = s.lanes;
  o.crypto_helpers = s.crypto_helpers;
  o.socket_readers = s.socket_readers;
  // Verbose engine lines are info lines of the one log (handshakes, peers).
  o.engine_verbose = logger::ParseLevel(s.log_level) <= logger::INFO;
  // A UDP port that cannot be bound ends the start, naming the port.
  o.require_up = true;
  if (Error err = wgmgr::NewWireGuardManager(o, &mgr)) {
    logger::Fatalf("Failed to create WireGuard manager: {}", err);
  }
  // The manager and the API serve until the process ends; they are never
  // torn down (an apply still running at the exit deadline may use them).
  static wgmgr::WireGuardManager* manager = mgr.release();
  static DeviceEngine* engine = new DeviceEngine(manager->Device());
  ApiOptions options;
  options.iface = manager->IfName();
  options.base_config = fmt::format("private_key={}\nlisten_port={}\n", s.private_key, s.listen_port);
  options.saved_path = s.state_dir + "/console-" + s.ifname + ".json";
  static wgApi* api = new wgApi(*engine, RealHost(), options);
  RegisterRoutes(router, *api);
  if (s.autoconnect && !api->ApplySaved()) logger::Infof("Autoconnect: no saved configuration");
  auto source = [](bool with_peers) { return device::SampleMetrics(*manager->Device(), with_peers); };
  RegisterMetrics(router, source, s.metrics_peers);
  if (metrics_only != nullptr) RegisterMetrics(*metrics_only, source, s.metrics_peers);
  return *api;
}

}  // namespace tervane::api
