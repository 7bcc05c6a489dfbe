// The device's TLS pipe: started after each bind update on the server side,
// on each peer start on the client side, and stopped with the bind. The
// pipe is the bind's transport in pipe mode (pipe/pipe_bind.h): the engine
// sends into its connections and receives from them with no socket between.
#include <openssl/mem.h>

#include <utility>

#include "engine/conn/netip.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/tls/pipe/config.h"
#include "engine/tls/pipe/pipe_bind.h"
#include "engine/tls/pipe/server.h"

namespace tervane::device {

// Shuts the pipe down and waits for all of its tasks, then takes it off the
// bind. (The bind's receive task runs the pipe's loop, the shutdown too.) A
// pipe that was already stopped only logs.
Error Device::ShutdownPipe(const std::shared_ptr<pipe::Server>& p) {
  if (!p) return Error();
  Error err = p->Shutdown(std::nullopt);
  if (net_.modes) net_.modes->pipe().Attach(nullptr);
  return err;
}

Device::PipePassword::~PipePassword() {
  MutexLock l(mu);
  OPENSSL_cleanse(value.data(), value.size());
}

void Device::SetPipePassword(std::string password) {
  MutexLock l(pipe_password_.mu);
  OPENSSL_cleanse(pipe_password_.value.data(), pipe_password_.value.size());
  pipe_password_.value = std::move(password);
  OPENSSL_cleanse(password.data(), password.size());
}

std::pair<std::shared_ptr<pipe::Server>, Error> Device::StartTLSPipe(bool is_server,
                                                                      const std::string& local_addr,
                                                                      const std::string& dest_addr) {
  log_.Verbosef("Starting TLS pipe, isServer: {}, localAddr: {}, destAddr: {}", is_server, local_addr,
               dest_addr);
  pipe::Config cfg;
  cfg.ListenAddr = local_addr;
  cfg.DestinationAddr = dest_addr;
  cfg.ServerMode = is_server;
  {
    MutexLock l(pipe_password_.mu);
    cfg.Password = pipe_password_.value;
  }
  auto [server, err] = pipe::Server::NewServer(cfg);
  OPENSSL_cleanse(cfg.Password.data(), cfg.Password.size());
  if (err) {
    log_.Errorf("Failed to initialize TLS server: {}", err);
    return {nullptr, err};
  }
  if (net_.modes) server->UseEngine(net_.modes->pipe().inbox());
  if (Error e = server->Start()) {
    log_.Errorf("Failed to start the TLS server: {}", e);
    return {nullptr, e};
  }
  std::shared_ptr<pipe::Server> running(std::move(server));
  if (net_.modes) net_.modes->pipe().Attach(running);
  return {std::move(running), Error()};
}

Error Device::StartTLSPipeServerLocked() {
  log_.Verbosef("Starting TLS pipe server mode");
  MutexLock l(tls_pipe_mu_);
  // The old pipe holds the TCP port; it must be gone before the new one
  // listens there. Its shutdown can only time out, and there is no deadline.
  (void)ShutdownPipe(TLSPipe_);
  const uint16_t port = net_.port;
  auto [server, err] = StartTLSPipe(true, fmt::format("0.0.0.0:{}", port),
                                    fmt::format("127.0.0.1:{}", port));
  if (err) return err;
  TLSPipe_ = std::move(server);
  return Error();
}

Error Device::ShutdownTLSPipeLocked() {
  MutexLock l(tls_pipe_mu_);
  return ShutdownPipe(TLSPipe_);
}

Error Device::MatchBindToMode() {
  if (!net_.modes) return Error();
  {
    ReaderLock l(net_.mu);
    if (!isUp() || net_.modes->PipeOpened() == !UdpMode_.load(std::memory_order_relaxed)) return Error();
  }
  return BindUpdate();
}

Error Device::StartTLSPipeClient(Peer& peer) {
  log_.Verbosef("Starting TLS pipe client mode");
  MutexLock l(tls_pipe_mu_);
  // All client-side peers share the one loopback port, so the pipe of the
  // peer started last serves them all. The old one's shutdown has no
  // deadline and so cannot fail.
  (void)ShutdownPipe(TLSPipe_);

  // A peer without an endpoint still gets the default pipe port, so that a
  // server address alone is enough to bring the tunnel up.
  uint16_t port = pipe::kDefaultPipeClientPort;
  if (std::shared_ptr<conn::Endpoint> ep = peer.Endpoint()) {
    conn::AddrPort ap;
    if (!conn::AddrPort::Parse(ep->DstToString(), &ap)) port = ap.port();
  }
  const std::string local = fmt::format("{}:{}", pipe::kPipeClientHost, port);
  conn::EndpointResult parsed = net_.bind->ParseEndpoint(local);
  if (parsed.err) return parsed.err;
  peer.SetEndpoint(std::move(parsed.ep));

  // ServerIPPort needs no lock here: peers are started only inside a
  // configuration set or an up, and both hold ipcMutex exclusively.
  auto [server, err] = StartTLSPipe(false, local, ServerIPPort_);
  if (err) return err;
  TLSPipe_ = std::move(server);
  pipe_client_peer_ = peer.weak_from_this();
  return Error();
}

Error Device::RestartTLSPipeClient() {
  if (UdpMode_.load(std::memory_order_relaxed) || ServerMode_.load(std::memory_order_relaxed)) return Error();
  std::shared_ptr<Peer> peer;
  {
    MutexLock l(tls_pipe_mu_);
    peer = pipe_client_peer_.lock();
  }
  if (peer == nullptr || !peer->isRunning()) return Error();
  return StartTLSPipeClient(*peer);
}

}  // namespace tervane::device
