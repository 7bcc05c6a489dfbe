// The device's TLS pipe: started after each bind update on the server side,
// on each peer start on the client side, and stopped with the bind.
#include <openssl/mem.h>

#include <utility>

#include "engine/conn/netip.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/tls/pipe/config.h"
#include "engine/tls/pipe/server.h"

namespace tervane::device {

namespace {

// Where a client-side peer points when it has no endpoint of its own: the
// port the pipe client takes by default.
constexpr uint16_t kDefaultPipeClientPort = 51820;

// Shuts the pipe down and waits for all of its tasks. A pipe that was
// already stopped only logs.
Error shutdownPipe(const std::shared_ptr<pipe::Server>& p) {
  if (!p) return Error();
  return p->Shutdown(std::nullopt);
}

}  // namespace

Device::PipePassword::~PipePassword() {
  MutexLock l(mu);
  OPENSSL_cleanse(value.data(), value.size());
}

void Device::SetPipePassword(std::string password) {
  MutexLock l(pipePassword.mu);
  OPENSSL_cleanse(pipePassword.value.data(), pipePassword.value.size());
  pipePassword.value = std::move(password);
  OPENSSL_cleanse(password.data(), password.size());
}

std::pair<std::shared_ptr<pipe::Server>, Error> Device::StartTLSPipe(bool isServer,
                                                                      const std::string& localAddr,
                                                                      const std::string& destAddr) {
  log.Verbosef("Starting TLS pipe, isServer: {}, localAddr: {}, destAddr: {}", isServer, localAddr,
               destAddr);
  pipe::Config cfg;
  cfg.ListenAddr = localAddr;
  cfg.DestinationAddr = destAddr;
  cfg.ServerMode = isServer;
  {
    MutexLock l(pipePassword.mu);
    cfg.Password = pipePassword.value;
  }
  auto [server, err] = pipe::Server::NewServer(cfg);
  OPENSSL_cleanse(cfg.Password.data(), cfg.Password.size());
  if (err) {
    log.Errorf("Failed to initialize TLS server: {}", err);
    return {nullptr, err};
  }
  if (Error e = server->Start()) {
    log.Errorf("Failed to start the TLS server: {}", e);
    return {nullptr, e};
  }
  return {std::shared_ptr<pipe::Server>(std::move(server)), Error()};
}

Error Device::startTLSPipeServerLocked() {
  log.Verbosef("Starting TLS pipe server mode");
  MutexLock l(tlsPipeMu);
  // The old pipe holds the TCP port; it must be gone before the new one
  // listens there. Its shutdown can only time out, and there is no deadline.
  (void)shutdownPipe(TLSPipe);
  const uint16_t port = net.port;
  auto [server, err] = StartTLSPipe(true, fmt::format("0.0.0.0:{}", port),
                                    fmt::format("127.0.0.1:{}", port));
  if (err) return err;
  TLSPipe = std::move(server);
  return Error();
}

Error Device::shutdownTLSPipeLocked() {
  MutexLock l(tlsPipeMu);
  return shutdownPipe(TLSPipe);
}

Error Device::startTLSPipeClient(Peer& peer) {
  log.Verbosef("Starting TLS pipe client mode");
  MutexLock l(tlsPipeMu);
  // All client-side peers share the one loopback port, so the pipe of the
  // peer started last serves them all. The old one's shutdown has no
  // deadline and so cannot fail.
  (void)shutdownPipe(TLSPipe);

  // A peer without an endpoint still gets the default pipe port, so that a
  // server address alone is enough to bring the tunnel up.
  uint16_t port = kDefaultPipeClientPort;
  if (std::shared_ptr<conn::Endpoint> ep = peer.Endpoint()) {
    conn::AddrPort ap;
    if (!conn::AddrPort::Parse(ep->DstToString(), &ap)) port = ap.port();
  }
  const std::string local = fmt::format("127.0.0.1:{}", port);
  conn::EndpointResult parsed = net.bind->ParseEndpoint(local);
  if (parsed.err) return parsed.err;
  peer.SetEndpoint(std::move(parsed.ep));

  // ServerIPPort needs no lock here: peers are started only inside a
  // configuration set or an up, and both hold ipcMutex exclusively.
  auto [server, err] = StartTLSPipe(false, local, ServerIPPort);
  if (err) return err;
  TLSPipe = std::move(server);
  return Error();
}

}  // namespace tervane::device
