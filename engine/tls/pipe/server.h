// Server is one TLS pipe: it carries UDP datagrams inside a TLS connection
// that looks like an ordinary HTTPS WebSocket session.
//
//  - Client mode: listens for UDP on ListenAddr; each sender gets its own
//    TCP + TLS connection to DestinationAddr (with a fixed mobile-client
//    ClientHello, TLS 1.2 only) and a WebSocket upgrade that carries the
//    password.
//  - Server mode: listens for TLS on TCP ListenAddr; a WebSocket upgrade
//    with the right password is relayed to the UDP DestinationAddr, anything
//    else gets a refusing web server's 403 page.
//
// Every datagram is one framed message (MsgReadWriter) in one WebSocket
// message.
//
// Thread-safety: all public methods are thread-safe. Tasks: the serve loop,
// one task per accepted connection (with the two relay directions), the UDP
// listener's read loop in client mode, and one I/O thread that drives every
// TLS/WebSocket socket of this server. Shutdown waits for all but the I/O
// thread, which the destructor joins.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/tls/pipe/config.h"
#include "engine/tls/pipe/dialer.h"
#include "engine/tls/pipe/probe_proxy.h"
#include "engine/tls/udp/listener.h"

namespace tervane::pipe {

// The read deadline for the HTTP and WebSocket opening handshakes.
inline constexpr std::chrono::seconds upgradeTimeout{60};

class Server {
 public:
  // NewServer checks the configuration and prepares TLS (generating a stub
  // certificate in server mode when none is supplied). Nothing listens yet.
  static std::pair<std::unique_ptr<Server>, Error> NewServer(const Config& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start opens the listener and starts the serve loop. Fails with "Server
  // is already started" when running.
  Error Start();
  // Shutdown stops accepting, closes every connection and waits for every
  // task, or until `deadline` (then "context deadline exceeded"). A second
  // call returns at once.
  Error Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Addr is the listener's local address ("127.0.0.1:51820"), empty before
  // Start.
  std::string Addr();
  // "tls://listen <-> udp://dest" or "udp://listen <-> tls://dest".
  std::string String() const;

  // Test hook: the handshake deadline (default upgradeTimeout). Call before
  // Start.
  void SetUpgradeTimeoutForTest(std::chrono::milliseconds d) { upgradeTimeout_ = d; }

  struct Io;     // the I/O thread, TLS context and TCP listener (server.cc)
  class Closer;  // a connection in srcConns/dstConns (server.cc)
  class TlsConn;

 private:
  Server(const Config& config);
  Error createTLSConfig(const Config& config);
  Error createListener();
  void serve();
  Error acceptConn();
  void serveConn(std::shared_ptr<Closer> src);
  void processConn(const std::shared_ptr<Closer>& src, Conn& stream);
  Error upgradeServerConn(TlsConn& c);
  Error upgradeClientConn(TlsConn& c);
  void respondToProbe(TlsConn& c, unsigned version, const std::string& raw);
  void saveSrcConn(const std::shared_ptr<Closer>& c);
  void closeSrcConn(const std::shared_ptr<Closer>& c);
  void saveDstConn(const std::shared_ptr<Closer>& c);
  void closeDstConn(const std::shared_ptr<Closer>& c);
  void closeConnections(Mutex& mu, std::set<std::shared_ptr<Closer>>& conns);
  void stopServeLoop();
  void stopListener();
  bool isStarted();
  Error waitShutdown(std::optional<std::chrono::steady_clock::time_point> deadline);
  void spawn(std::function<void()> fn);

  // Constant after construction.
  const std::string listenAddr_;
  const std::string destinationAddr_;
  const bool serverMode_;
  const std::string probeReverseProxyURL_;
  const std::string password_;
  std::string serverName_;
  std::unique_ptr<Dialer> dialer_;
  std::unique_ptr<Io> io_;
  std::chrono::milliseconds upgradeTimeout_{upgradeTimeout};
  bool verify_ = false;  // client mode: check the server's certificate

  // Lock order: lock_ before listenMu_; srcConnsMu_ and dstConnsMu_ are
  // leaves and never held together.
  RWMutex lock_;
  bool started_ TV_GUARDED_BY(lock_) = false;

  Mutex listenMu_;
  // Client mode. Shared with the serve loop, which may still be inside
  // Accept when Shutdown closes and drops it.
  std::shared_ptr<Listener> udpListen_ TV_GUARDED_BY(listenMu_);
  std::string addr_ TV_GUARDED_BY(listenMu_);
  std::unique_ptr<ProbeProxy> probe_ TV_GUARDED_BY(listenMu_);  // server mode, optional

  Mutex srcConnsMu_;
  std::set<std::shared_ptr<Closer>> srcConns_ TV_GUARDED_BY(srcConnsMu_);
  Mutex dstConnsMu_;
  std::set<std::shared_ptr<Closer>> dstConns_ TV_GUARDED_BY(dstConnsMu_);

  // The counter of running tasks and the threads themselves; finished
  // threads are joined when the next task starts and by Shutdown.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int running_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace tervane::pipe
