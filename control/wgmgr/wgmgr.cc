#include "control/wgmgr/wgmgr.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "control/logger/logger.h"
#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/logger.h"
#include "engine/device/uapi.h"
#include "engine/ipc/conn_server.h"
#include "engine/ipc/ipc.h"
#include "engine/ipc/read_only_op.h"
#include "engine/device/metrics.h"
#include "base/key_text.h"
#include "engine/tun/tun.h"

namespace tervane::wgmgr {

namespace {

// Managers whose creation failed after the device started stay here,
// never destroyed: destroying a running device would wait on its tasks,
// and the caller ends the process anyway. Kept reachable on purpose.
void Abandon(std::unique_ptr<WireGuardManager> mgr) {
  static Mutex mu;
  static auto* abandoned = new std::vector<std::unique_ptr<WireGuardManager>>();
  MutexLock l(mu);
  abandoned->push_back(std::move(mgr));
}

// HandshakeTimes: per peer "public_key=…", "last_handshake_time_sec=…" and
// "last_handshake_time_nsec=…" (Unix time; both 0 before the first).
std::string HandshakeTimes(device::Device& dev) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string out;
  for (const device::PeerSample& p : device::SampleMetrics(dev, true).peers) {
    int64_t ns = 0;
    if (p.last_handshake_age_seconds >= 0) ns = static_cast<int64_t>((now - p.last_handshake_age_seconds) * 1e9);
    fmt::format_to(std::back_inserter(out), "public_key={}\nlast_handshake_time_sec={}\nlast_handshake_time_nsec={}\n",
                   KeyToBase64(p.publicKey.b), ns / 1000000000, ns % 1000000000);
  }
  return out;
}

}  // namespace

WireGuardManager::~WireGuardManager() {
  // Only tests destroy a manager. Closing the listener ends the accept loop;
  // connection tasks end when their clients hang up.
  if (uapi_) (void)uapi_->Close();  // a listener already failed has nothing left to close
  if (accept_task_.joinable()) accept_task_.join();
  if (up_task_.joinable()) up_task_.join();
  conns_.reset();  // waits for operations in progress, closes connections
}

void WireGuardManager::AcceptLoop() {
  for (;;) {
    ipc::AcceptResult accepted = uapi_->Accept();
    // The listener failed or its socket file is gone: the engine keeps
    // running, the control socket is no longer served.
    if (accepted.err) return;
    conns_->Add(accepted.fd);
  }
}

Error NewWireGuardManager(const Options& o, std::unique_ptr<WireGuardManager>* out) {
  tun::CreateOptions tun_options;
  tun_options.offload = o.tun_offload;
  tun_options.lanes = o.lanes;
  auto [tun_device, err] = tun::CreateTUN(o.ifname, o.mtu, tun_options);
  if (err) return Wrapf(err, "cannot create interface {}: {}", o.ifname, err);
  tun::NameResult named = tun_device->Name();
  if (named.err) {
    (void)tun_device->Close();  // the name error is the one reported
    return Wrapf(named.err, "interface name: {}", named.err);
  }

  // Both channels go to the process default logger (stamped lines on
  // standard error without a level prefix) from the log's own thread.
  device::Logger logger = device::QueuedLogger(o.engine_verbose);
  std::unique_ptr<WireGuardManager> mgr(new WireGuardManager());
  mgr->ifname_ = named.name;
  const std::string& iface_name = mgr->ifname_;
  const std::string& socket_dir = o.socket_dir;
  conn::StdNetBindOptions bind_options;
  bind_options.batch_size = o.bind_batch;
  bind_options.lanes = o.lanes;
  mgr->device_ = device::NewDevice(std::move(tun_device), conn::NewStdNetBind(bind_options), logger,
                                   /*udp=*/true);
  mgr->device_->SetPipePassword(o.pipe_password);
  mgr->device_->SetCryptoHelpers(o.crypto_helpers);
  mgr->device_->SetSocketReaders(o.socket_readers);

  const std::string base = fmt::format("private_key={}\nlisten_port={}\nreplace_peers=true\n",
                                       o.private_key, o.listen_port);
  if (Error e = mgr->device_->IpcSet(base)) {
    // The interface and the device stay as they are.
    Abandon(std::move(mgr));
    return Wrapf(e, "failed to set base config: {}", e);
  }

  device::Device* dev = mgr->device_.get();
  if (o.require_up) {
    if (Error e = dev->Up()) {
      // The caller ends the process, which removes the interface with it.
      Abandon(std::move(mgr));
      return Wrapf(e, "cannot bring {} up on UDP port {}: {}", named.name, o.listen_port, e);
    }
  } else {
    // Errors of Up are reported by the device's own log lines.
    mgr->up_task_ = std::thread([dev] { (void)dev->Up(); });
  }

  // A failed open leaves nothing to listen on; its error is the one shown.
  ipc::OpenResult opened = ipc::UAPIOpen(iface_name, socket_dir);
  ipc::ListenResult listened;
  if (opened.err) {
    listened.err = opened.err;
  } else {
    listened = ipc::UAPIListen(iface_name, opened.fd, socket_dir);
  }
  if (listened.err) {
    logger.Errorf("Failed to listen on uapi socket: {}", listened.err);
    device::FlushQueuedLog(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    logger::ExitProcess(255);
  }
  mgr->uapi_ = std::move(listened.listener);
  // The connections are served on a poll thread and a few workers.
  ipc::ConnServer::Options copts;
  copts.frame = device::FrameOperation;
  copts.serve = [dev](std::string_view op, std::string* out) { return device::ServeOperation(*dev, op, out); };
  copts.log = [logger](std::string_view line) { logger.Errorf("{}", line); };
  // "show=1": the handshake times of `tervane show`, which get does not carry.
  ipc::AddReadOnlyOperation(&copts, ipc::kShowOperation, [dev] { return HandshakeTimes(*dev); });
  if (Error e = ipc::ConnServer::Start(std::move(copts), &mgr->conns_)) {
    logger.Errorf("Failed to listen on uapi socket: {}", e);
    logger::ExitProcess(255);
  }
  mgr->accept_task_ = std::thread([m = mgr.get()] { m->AcceptLoop(); });
  *out = std::move(mgr);
  return Error();
}

}  // namespace tervane::wgmgr
