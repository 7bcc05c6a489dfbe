// Server is one TLS pipe: it carries UDP datagrams inside a TLS connection
// that looks like an ordinary HTTPS WebSocket session.
//
//  - Client mode: listens for UDP on ListenAddr; each sender gets its own
//    TCP + TLS connection to DestinationAddr (with a fixed mobile-client
//    ClientHello, TLS 1.2 only) and a WebSocket upgrade that carries the
//    password. A connection that fails or drops is dialled again, with
//    exponential back-off, while the sender has traffic.
//  - Server mode: listens for TLS on TCP ListenAddr; a WebSocket upgrade
//    with the right password is relayed to the UDP DestinationAddr, anything
//    else gets a refusing web server's 403 page. At most
//    kMaxPendingConnections connections may be in their opening handshake,
//    and kMaxPendingPerSource from one address; beyond either bound the one
//    that has gone longest without progress (its accept, the end of TLS, the
//    latest request bytes) is dropped, so a crowd of silent connections
//    cannot keep a newcomer out. One that finished TLS has kRequestBudget to
//    start its request, then the rest of upgradeTimeout to finish it.
//
// Every datagram is one framed message (msg.h) in one WebSocket message.
//
// Engine mode (UseEngine): the server is the engine's transport. Received
// datagrams go to an Inbox that the engine's receive function reads, and
// the engine's senders hand their batches to SendDatagrams; no UDP socket is
// opened on either side. The engine's receive task then runs the loop
// between its batches (TakeLoop), so a TLS record is read and handled
// through to the engine on one thread, with one wake-up, as a UDP datagram
// would be; the loop thread runs it only while the receive task does not
// hold it. Server mode gives each connection a PipeEndpoint
// (its client's address) as the datagrams' source; client mode opens one
// link per endpoint the engine sends to, on its first datagram.
//
// Threads: one event loop thread runs every socket, TLS stream and timer of
// the server; client mode adds one dial thread (dials and SOCKS5 block), a
// probe reverse proxy its serving task. None of this grows with the number
// of connections. All public methods are thread-safe; none may be called
// from the loop thread. Shutdown waits for every connection and operation
// to end; the destructor joins the threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/tls/pipe/config.h"
#include "engine/tls/pipe/dialer.h"
#include "engine/tls/pipe/probe_proxy.h"

namespace tervane::conn {
class Endpoint;
}  // namespace tervane::conn

namespace tervane::pipe {

// The read deadline for the HTTP and WebSocket opening handshakes.
inline constexpr std::chrono::seconds upgradeTimeout{60};
// Connections that have not completed their upgrade yet, at most.
inline constexpr size_t kMaxPendingConnections = 256;
// ... and from one source address: a single host cannot fill the list.
inline constexpr size_t kMaxPendingPerSource = 64;
// From the end of TLS to the first byte of the request. Clients and
// browsers send their request right behind the handshake.
inline constexpr std::chrono::seconds kRequestBudget{5};
// A relay without a datagram in either direction for this long is closed;
// the client dials again when its sender has traffic.
inline constexpr std::chrono::minutes kIdleTimeout{5};
// A relay quiet for this long at a sweep gives its buffers back
// (Connection::ReleaseIdleBuffers), so a load's memory returns after it.
inline constexpr std::chrono::seconds kQuietFor{1};
// The client's reconnect delays: doubling from the first to the last, each
// shortened by up to a half at random so that clients do not move in step.
inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline constexpr std::chrono::milliseconds kMaxBackoff{5000};

class Server {
 public:
  // NewServer checks the configuration and prepares TLS (generating a stub
  // certificate in server mode when none is supplied). Nothing listens yet.
  static std::pair<std::unique_ptr<Server>, Error> NewServer(const Config& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start opens the listener and starts serving. Fails with "Server is
  // already started" when running.
  Error Start();
  // Shutdown stops accepting, closes every connection and waits for every
  // operation to end, or until `deadline` (then "context deadline
  // exceeded"). A second call returns at once.
  Error Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Addr is the listener's local address ("127.0.0.1:51820"), empty before
  // Start.
  std::string Addr();
  // "tls://listen <-> udp://dest" or "udp://listen <-> tls://dest".
  std::string String() const;

  // UseEngine makes the server a transport of the engine (see above); call
  // before the first Start. `inbox` must outlive the server.
  void UseEngine(class Inbox* inbox) { inbox_ = inbox; }
  // Engine mode, for the engine's receive task: TakeLoop takes the loop
  // over from the loop thread (waiting until it lets go); RunOne then runs
  // one handler, waiting for one, and PollOne one that is ready (false
  // when none is); ReleaseLoop hands the loop back. Wake makes a waiting
  // RunOne return. Only one receive task may do this.
  void TakeLoop();
  void RunOne();
  bool PollOne();
  void ReleaseLoop();
  void Wake();
  // SendDatagrams (thread-safe, engine mode) hands one batch of the engine
  // to the connection of `to`: in server mode a PipeEndpoint this server
  // made, in client mode any endpoint (its link is opened on first use).
  // Fails when there is no such connection or the server is stopped.
  Error SendDatagrams(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& to);

  // Test hooks; call before Start.
  void SetUpgradeTimeoutForTest(std::chrono::milliseconds d) { upgradeTimeout_ = d; }
  void SetRequestBudgetForTest(std::chrono::milliseconds d) { request_budget_ = d; }
  void SetSweepIntervalForTest(std::chrono::milliseconds d) { sweep_interval_ = d; }

  struct Loop;  // the event loop and everything living on it (server.cc)
  friend struct ServerSession;
  friend struct Link;

 private:
  explicit Server(const Config& config);
  Error createTLSConfig(const Config& config);
  Error createListener();
  void StopProbe();
  // Waits for every operation of a Shutdown to end.
  bool WaitStopped(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Constant after construction.
  const std::string listenAddr_;
  const std::string destinationAddr_;
  const bool serverMode_;
  const std::string probeReverseProxyURL_;
  const std::string password_;
  std::string server_name_;
  std::unique_ptr<Dialer> dialer_;
  std::chrono::milliseconds upgradeTimeout_{upgradeTimeout};
  std::chrono::milliseconds request_budget_{kRequestBudget};
  // How often idle relays and links are looked for.
  std::chrono::milliseconds sweep_interval_{std::chrono::seconds(15)};
  class Inbox* inbox_ = nullptr;  // engine mode
  bool verify_ = false;  // client mode: check the server's certificate
  std::unique_ptr<Loop> loop_;

  // Lock order: lock_ before listen_mu_.
  RWMutex lock_;
  bool started_ TV_GUARDED_BY(lock_) = false;

  Mutex listen_mu_;
  std::string addr_ TV_GUARDED_BY(listen_mu_);
  std::unique_ptr<ProbeProxy> probe_ TV_GUARDED_BY(listen_mu_);  // server mode, optional
  std::thread probe_thread_;  // Start and Shutdown only (under lock_)
};

}  // namespace tervane::pipe
