// WireGuardManager assembles the one tunnel engine of the process: the TUN
// interface, the UDP bind, the engine Device with its base configuration,
// the task that brings it up, and the control socket, whose connections
// speak the configuration protocol on a poll thread and a few workers.
//
// Lifetime: created once at start and kept for the whole process; nothing
// closes it. Its tasks are joinable threads owned by the manager (the
// destructor, reached only in tests, stops the control socket and joins
// them). Device() may be used from any thread; the Device serialises
// configuration itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace tervane::device {
class Device;
}
namespace tervane::ipc {
class ConnServer;
class UAPIListener;
}

namespace tervane::wgmgr {

class WireGuardManager {
 public:
  ~WireGuardManager();
  WireGuardManager(const WireGuardManager&) = delete;
  WireGuardManager& operator=(const WireGuardManager&) = delete;

  // The one engine instance; valid as long as the manager.
  device::Device* Device() const { return device_.get(); }

 private:
  friend Error NewWireGuardManager(const std::string&, int, const std::string&, int,
                                   const std::string&, std::unique_ptr<WireGuardManager>*,
                                   const std::string&);
  WireGuardManager() = default;
  void acceptLoop();

  // Set during construction, then constant.
  std::unique_ptr<device::Device> device_;
  std::unique_ptr<ipc::UAPIListener> uapi_;
  std::unique_ptr<ipc::ConnServer> conns_;  // serves what the accept task takes
  std::thread up_task_;
  std::thread accept_task_;
};

// NewWireGuardManager creates the interface `ifaceName` with `mtu`, the bind
// and the device, applies "private_key=…\nlisten_port=…\nreplace_peers=true"
// (an empty key leaves the device without one), starts bringing the device
// up and serves the control socket "<socketDir>/<ifaceName>.sock".
// `pipePassword` is handed to the device before anything can select pipe
// mode (the control socket is not open yet); empty means no password.
// Errors: the TUN creation error as it is; "failed to set base config: %w".
// When the control socket cannot be served the process ends with status 255
// after the engine error line "Failed to listen on uapi socket: %v".
Error NewWireGuardManager(const std::string& ifaceName, int mtu, const std::string& privateKey,
                          int listenPort, const std::string& socketDir,
                          std::unique_ptr<WireGuardManager>* out,
                          const std::string& pipePassword = std::string());

// The same with the control socket in the default directory
// (TERVANE_SOCKET_DIR, else /var/run/pelnor).
Error NewWireGuardManager(const std::string& ifaceName, int mtu, const std::string& privateKey,
                          int listenPort, std::unique_ptr<WireGuardManager>* out);

}  // namespace tervane::wgmgr
