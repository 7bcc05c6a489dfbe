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

WgApi& RegisterHandlers(Router& router, const settings::Settings& s) {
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
  o.engine_verbose = logger::ParseLevel(s.log_level) == logger::DEBUG;
  if (Error err = wgmgr::NewWireGuardManager(o, &mgr)) {
    logger::Fatalf("Failed to create WireGuard manager: {}", err);
  }
  // The manager and the API serve until the process ends; they are never
  // torn down (an apply still running at the exit deadline may use them).
  static wgmgr::WireGuardManager* manager = mgr.release();
  static DeviceEngine* engine = new DeviceEngine(manager->Device());
  static WgApi* api = new WgApi(*engine, RealHost(), manager->IfName());
  RegisterRoutes(router, *api);
  RegisterMetrics(router, [](bool withPeers) { return device::SampleMetrics(*manager->Device(), withPeers); },
                  s.metrics_peers);
  return *api;
}

}  // namespace tervane::api
