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
#include "engine/conn/conn.h"
#include "engine/ipc/ipc.h"

namespace tervane::device {
class Device;
}
namespace tervane::ipc {
class ConnServer;
}

namespace tervane::wgmgr {

// What the manager is made from (the daemon fills it from its settings).
struct Options {
  std::string ifname = "utun9";  // "utun" lets the kernel pick utunN
  int mtu = 1280;
  std::string private_key;       // empty: none
  int listen_port = 51822;
  std::string socket_dir = std::string(ipc::kDefaultSocketDirectory);
  std::string pipe_password;     // empty: none
  int bind_batch = conn::IdealBatchSize;
  bool tun_offload = true;
  int lanes = 0;  // TUN queues and sockets per family; 0: DefaultLanes()
  int crypto_helpers = -1;  // workers that poll for a peer's large batches; -1: DefaultCryptoHelpers
  int socket_readers = -1;  // receive tasks per UDP socket; -1: DefaultSocketReaders
  // The engine's verbose lines (per-packet ones limited to about one per
  // second and call site); false drops them.
  bool engine_verbose = true;
  // The daemon's start: bring the device up before the control socket
  // opens and fail the creation when that fails (a UDP port that cannot be
  // bound). False: a task brings it up and its failure is only logged.
  bool require_up = false;
};

class WireGuardManager {
 public:
  ~WireGuardManager();
  WireGuardManager(const WireGuardManager&) = delete;
  WireGuardManager& operator=(const WireGuardManager&) = delete;

  // The one engine instance; valid as long as the manager.
  device::Device* Device() const { return device_.get(); }
  // The interface name the kernel gave (the control socket is named after
  // it too).
  const std::string& IfName() const { return ifname_; }

 private:
  friend Error NewWireGuardManager(const Options&, std::unique_ptr<WireGuardManager>*);
  WireGuardManager() = default;
  void AcceptLoop();

  // Set during construction, then constant.
  std::string ifname_;
  std::unique_ptr<device::Device> device_;
  std::unique_ptr<ipc::UAPIListener> uapi_;
  std::unique_ptr<ipc::ConnServer> conns_;  // serves what the accept task takes
  std::thread up_task_;
  std::thread accept_task_;
};

// NewWireGuardManager creates the interface `o.ifname` with `o.mtu`, the
// bind and the device, applies
// "private_key=…\nlisten_port=…\nreplace_peers=true" (an empty key leaves
// the device without one), starts bringing the device up and serves the
// control socket "<socket_dir>/<name>.sock", name being the one the kernel
// gave. The pipe password is handed to the device before anything can
// select pipe mode (the control socket is not open yet).
// Errors: "cannot create interface <name>: %w" with the TUN error; "failed
// to set base config: %w"; with require_up "cannot bring <name> up on UDP
// port <port>: %w".
// When the control socket cannot be served the process ends with status 255
// after the engine error line "Failed to listen on uapi socket: %v".
Error NewWireGuardManager(const Options& o, std::unique_ptr<WireGuardManager>* out);

}  // namespace tervane::wgmgr
