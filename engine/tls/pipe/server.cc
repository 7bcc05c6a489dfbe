// The server loop: setting up TLS and the listener, starting and stopping
// the event loop and its idle sweep. The two sides' relays are in
// server_side.cc and client_side.cc.
#include "engine/tls/pipe/server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/hostport.h"
#include "base/thread_name.h"
#include "engine/tls/pipe/endpoint.h"
#include "engine/tls/pipe/loop.h"
#include "engine/tls/pipe/stub_cert.h"

namespace tervane::pipe {

// Runs one pipe's lifetime around a single asio loop. NewServer builds the TLS context and the
// dialer, Start opens the listener and posts Begin, and Shutdown posts StopAll and waits until the
// tokens handed out by tasks are gone. Loop state belongs to whoever holds the loop: without an
// inbox that is the loop thread; with one, the loop thread and the engine's receive task take
// turns, passing run_mu through TakeLoop and ReleaseLoop. The thread outlives Shutdown, and a
// later Start reuses it.
void Server::Loop::Begin() {
  on_loop.AssertOnLoop();
  running = true;
  if (acceptor) {
    Accept(tasks.Token());
  } else if (front) {
    ArmFront(tasks.Token());
  }
  ArmSweep();
}

void Server::Loop::StopAll() {
  on_loop.AssertOnLoop();
  running = false;
  error_code ec;
  sweep.cancel();
  accept_retry.cancel();
  if (acceptor) {
    (void)acceptor->close(ec);
    if (ec) Logf(LogLevel::kDebug, "failed to close the listener: {}", ec.message());
  }
  if (front) {
    (void)front->close(ec);
    if (ec) Logf(LogLevel::kDebug, "failed to close the listener: {}", ec.message());
  }
  // The list is emptied before any Close, so an upgrade callback that erases from pending cannot
  // disturb the iteration. A moved-from container may still hold elements, hence the clear.
  auto pend = std::move(pending);
  pending.clear();
  for (auto& c : pend) c->Close(ErrClosed());
  EndSessions();
  EndLinks();
}

// A one-shot timer that rearms itself after each pass. running is checked besides ec because a
// wait that had already expired when StopAll cancelled it still completes without an error.
void Server::Loop::ArmSweep() {
  sweep.expires_after(server.sweep_interval_);
  sweep.async_wait([this](const error_code& ec) {
    if (ec || !running) return;
    OnSweep();
    ArmSweep();
  });
}

void Server::Loop::OnSweep() {
  on_loop.AssertOnLoop();
  const auto now = std::chrono::steady_clock::now();
  SweepSessions(now);
  SweepLinks(now);
}

std::pair<std::unique_ptr<Server>, Error> Server::NewServer(const Config& config) {
  std::unique_ptr<Server> s(new Server(config));
  if (Error e = s->createTLSConfig(config)) {
    return {nullptr, Wrapf(e, "failed to prepare TLS configuration: {}", e)};
  }
  if (!config.ProxyURL.empty()) {
    auto [proxy, err] = ParseProxyURL(config.ProxyURL);
    if (err) {
      if (err.Is(ErrUnknownProxyScheme())) {
        return {nullptr, Wrapf(err, "failed to initialize proxy dialer: {}", err)};
      }
      return {nullptr, Wrapf(err, "invalid proxy URL: {}", err)};
    }
    s->dialer_ = std::make_unique<Dialer>(std::move(proxy));
  }
  return {std::move(s), Error()};
}

Server::Server(const Config& config)
    : listenAddr_(config.ListenAddr),
      destinationAddr_(config.DestinationAddr),
      serverMode_(config.ServerMode),
      probeReverseProxyURL_(config.ProbeReverseProxyURL),
      password_(config.Password),
      dialer_(std::make_unique<Dialer>()),
      loop_(std::make_unique<Loop>(*this)) {
  if (!serverMode_) loop_->dials.emplace();
}

// Engine mode's loop thread: parked on hand_cv while the receive task wants the loop, otherwise
// holding run_mu and running one handler at a time. run_one can block with nothing to do, so
// whoever raises a flag must also call Wake.
void Server::Loop::RunEngineLoopThread() {
  for (;;) {
    // The receive task holds the loop for as long as it runs (PipeBind).
    {
      MutexLock l(hand_mu);
      hand_cv.wait(hand_mu, [&] { return stop_thread.load() || !engine_wants.load(); });
      if (stop_thread.load()) return;
    }
    MutexLock rl(run_mu);
    on_loop.Enter();
    while (!engine_wants.load(std::memory_order_relaxed) && !stop_thread.load(std::memory_order_relaxed)) {
      io.run_one();
    }
    on_loop.Leave();
  }
}

// TakeLoop and ReleaseLoop hand run_mu across calls, which the analysis
// cannot follow; on_loop checks the loop-only state instead.
void Server::TakeLoop() TV_NO_THREAD_SAFETY_ANALYSIS {
  {
    // The flag has to be up before Wake. Were the empty handler to run first, the loop thread
    // would see the old value, go back into run_one and keep run_mu until some unrelated event
    // came.
    MutexLock l(loop_->hand_mu);
    loop_->engine_wants.store(true);
  }
  Wake();  // the loop thread may be waiting in the loop; it lets go after its current handler
  loop_->run_mu.lock();
  loop_->on_loop.Enter();
}

void Server::RunOne() {
  loop_->on_loop.AssertOnLoop();  // TakeLoop first
  loop_->io.run_one();
}

bool Server::PollOne() {
  loop_->on_loop.AssertOnLoop();
  return loop_->io.poll_one() > 0;
}

void Server::ReleaseLoop() TV_NO_THREAD_SAFETY_ANALYSIS {
  // run_mu is free before the loop thread is told to go on. engine_wants changes under hand_mu so
  // that the thread cannot test it, miss the change and then sleep through the notify.
  loop_->on_loop.Leave();
  loop_->run_mu.unlock();
  {
    MutexLock l(loop_->hand_mu);
    loop_->engine_wants.store(false);
  }
  loop_->hand_cv.notify_one();
}

void Server::Wake() {
  // run_one returns after a single handler, so an empty one ends a wait. Posted while nobody is
  // waiting, it stays queued for a later run_one.
  asio::post(loop_->io, [] {});
}

Server::~Server() {
  bool started;
  {
    // started_ is copied out and the lock dropped, because Shutdown takes the same lock for
    // writing and would deadlock if it were still held.
    ReaderLock l(lock_);
    started = started_;
  }
  if (started) (void)Shutdown();  // logged by Shutdown; nothing to hand back from a destructor
  {
    MutexLock l(loop_->hand_mu);
    loop_->stop_thread.store(true);
  }
  loop_->hand_cv.notify_one();
  // Without an inbox the thread sits in io.run(), which does not look at stop_thread and returns
  // only when the io_context runs out of work. The Wake serves the engine variant, which may be
  // blocked in run_one.
  loop_->work.reset();
  Wake();
  if (loop_->thread.joinable()) loop_->thread.join();
  loop_->dials.reset();
  StopProbe();
}

Error Server::createTLSConfig(const Config& config) {
  server_name_ = config.TLSServerName;
  if (server_name_.empty()) {
    Logf(LogLevel::kInfo, "TLS server name is not configured, using {} by default", kPlaceholderServerName);
    server_name_ = kPlaceholderServerName;
  }
  asio::ssl::context& sslctx = loop_->ssl;
  SSL_CTX* ctx = sslctx.native_handle();
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return Error::New("cannot set TLS version");
  if (serverMode_) {
    TLSCertificate cert;
    if (!config.Certificate) {
      Logf(LogLevel::kInfo, "Generating a stub certificate for {}", server_name_);
      Error err;
      std::tie(cert, err) = createStubCertificate(server_name_);
      if (err) return Wrapf(err, "failed to generate a stub certificate: {}", err);
    } else {
      Logf(LogLevel::kInfo, "Using the supplied TLS certificate");
      cert = *config.Certificate;
    }
    error_code ec;
    (void)sslctx.use_certificate_chain(asio::buffer(cert.cert_pem), ec);  // checked through ec
    if (!ec) (void)sslctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem, ec);
    if (ec) return Errorf("failed to load the TLS certificate: {}", ec.message());
    return Error();
  }
  // The ClientHello of a mobile HTTP client: TLS 1.2 only, these suites in
  // this order, no tickets, these groups and signature algorithms, OCSP
  // stapling requested per connection.
  static const uint16_t kSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  // The first refusal ends the setup. The strict cipher call fails on a name the library does not
  // know, where the plain one would skip it and change the list offered.
  if (!SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_strict_cipher_list(ctx,
                                      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                                      "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:"
                                      "AES256-GCM-SHA384:AES128-SHA:AES256-SHA") ||
      !SSL_CTX_set_verify_algorithm_prefs(ctx, kSigAlgs, std::size(kSigAlgs)) ||
      !SSL_CTX_set1_curves_list(ctx, "X25519:P-256:P-384")) {
    return Error::New("cannot configure the TLS client");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (config.VerifyCertificate) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    verify_ = true;
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return Error();
}

bool Server::WaitStopped(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (inbox_ == nullptr) return loop_->tasks.WaitUntil(deadline);
  // Engine mode: the engine's receive task normally runs the loop; when it
  // does not (its bind closed meanwhile), this thread runs it.
  for (;;) {
    // Slices last at most 10 ms and are cut short by a nearer deadline: with 4 ms left, the slice
    // is 4 ms and the check after it returns false.
    auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    if (deadline && *deadline < slice) slice = *deadline;
    if (loop_->tasks.WaitUntil(slice)) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    if (loop_->run_mu.try_lock()) {
      loop_->on_loop.Enter();
      loop_->io.run_for(std::chrono::milliseconds(10));
      loop_->on_loop.Leave();
      loop_->run_mu.unlock();
    }
  }
}

std::string Server::String() const {
  if (serverMode_) return fmt::format("tls://{} <-> udp://{}", listenAddr_, destinationAddr_);
  return fmt::format("udp://{} <-> tls://{}", listenAddr_, destinationAddr_);
}

std::string Server::Addr() {
  MutexLock l(listen_mu_);
  return addr_;
}

// createListener opens the socket the loop will serve; the loop does not
// touch it until begin() is posted.
Error Server::createListener() {
  Loop& l = *loop_;
  if (!serverMode_ && inbox_ != nullptr) {
    // The engine hands its datagrams over directly: nothing to listen on.
    MutexLock ml(listen_mu_);
    addr_ = listenAddr_;
    return Error();
  }
  if (!serverMode_) {
    auto [local, err] = ResolveUdpAddr(listenAddr_);
    if (err) return err;
    auto [fd, oerr] = OpenUdpSocket(&local, nullptr);
    if (oerr) return oerr;
    UdpAddr bound;
    bound.len = sizeof bound.ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len);
    error_code ec;
    l.front.emplace(l.io);
    (void)l.front->assign(bound.ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    // assign takes over the descriptor only when it succeeds; until then it is ours and has to be
    // closed by hand.
    if (ec) {
      ::close(fd);
      l.front.reset();
      return Errorf("listen udp {}: {}", listenAddr_, ec.message());
    }
    l.front_addr = bound;
    MutexLock ml(listen_mu_);
    addr_ = bound.String();
    return Error();
  }
  HostPort hp;
  if (Error err = SplitHostPort(listenAddr_, &hp)) return Errorf("listen tcp {}: {}", listenAddr_, err);
  tcp::resolver resolver(l.io);
  error_code ec;
  auto results = resolver.resolve(hp.host.empty() ? "0.0.0.0" : hp.host, hp.port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Errorf("listen tcp {}: {}", listenAddr_, ec ? ec.message() : "no address");
  const tcp::endpoint ep = results.begin()->endpoint();
  l.acceptor.emplace(l.io);
  tcp::acceptor& a = *l.acceptor;
  std::string step = "socket";
  (void)a.open(ep.protocol(), ec);  // each step is checked through ec
  if (!ec) (void)a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    (void)a.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    (void)a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    l.acceptor.reset();
    return Errorf("listen tcp {}: {}: {}", listenAddr_, step, ec.message());
  }
  MutexLock ml(listen_mu_);
  addr_ = EndpointString(a.local_endpoint(ec));
  return Error();
}

// Closes the proxy, then joins its thread. The object itself is kept, since the thread works
// through a raw pointer; Start drops it after calling this.
void Server::StopProbe() {
  {
    MutexLock ml(listen_mu_);
    if (probe_) probe_->Close();
  }
  if (probe_thread_.joinable()) probe_thread_.join();
}

Error Server::Start() {
  Logf(LogLevel::kInfo, "Starting the server {}", String());
  WriterLock l(lock_);
  if (started_) return Error::New("Server is already started");
  dialer_->Reset();
  StopProbe();
  {
    MutexLock ml(listen_mu_);
    probe_.reset();
  }
  // The loop is idle between a Shutdown and a Start (Shutdown waited for
  // every operation), so the listener can be set up from here.
  if (Error e = createListener()) return Wrapf(e, "failed to start pipe: {}", e);
  loop_->upgrade = UpgradeParams{upgradeTimeout_, request_budget_, password_, ""};
  if (!probeReverseProxyURL_.empty()) {
    auto [probe, err] = ProbeProxy::Listen(probeReverseProxyURL_);
    if (err) {
      loop_->acceptor.reset();
      return Wrapf(err, "failed to start probe reverse proxy: {}", err);
    }
    // Moving the unique_ptr does not move the proxy, so p stays valid for the thread until probe_
    // is reset, which Start does only after StopProbe has joined it.
    ProbeProxy* p = probe.get();
    loop_->upgrade.probe_addr = p->Addr();
    {
      MutexLock ml(listen_mu_);
      probe_ = std::move(probe);
    }
    probe_thread_ = std::thread([p] {
      SetThreadName("tv-probe");
      Logf(LogLevel::kInfo, "Starting probe reverse proxy");
      Error e = p->Serve();
      Logf(LogLevel::kInfo, "Probe reverse proxy has been stopped due to: {}", e);
    });
  }
  {
    MutexLock ll(loop_->links_mu);
    loop_->links_open = true;
  }
  // Only the first Start creates the thread, and inbox_ is read at that point to choose its body.
  // That is why UseEngine has to come before it.
  if (!loop_->thread.joinable()) {
    if (inbox_ == nullptr) {
      loop_->thread = std::thread([l = loop_.get()] {
        SetThreadName("tv-pipe");
        l->on_loop.Enter();
        l->io.run();
        l->on_loop.Leave();
      });
    } else {
      loop_->thread = std::thread([l = loop_.get()] {
        SetThreadName("tv-pipe");
        l->RunEngineLoopThread();
      });
    }
  }
  // Begin needs the loop, so it is posted. Start may return before it runs; in server mode,
  // clients connecting meanwhile wait in the listen backlog.
  asio::post(loop_->io, [l = loop_.get()] { l->Begin(); });
  started_ = true;
  Logf(LogLevel::kInfo, "Server has been started");
  return Error();
}

Error Server::Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Logf(LogLevel::kInfo, "Stopping the server {}", String());
  bool was_started;
  {
    WriterLock l(lock_);
    was_started = started_;
    // The flag flips before the waiting, and the lock is not held during it. A second caller sees
    // false and returns without waiting for the first.
    started_ = false;
  }
  Error err;
  if (was_started) {
    dialer_->Cancel();
    // This token covers the posted block. Without it, a server with no operation pending could
    // have no tokens out, and WaitStopped could return before StopAll had run.
    auto done = loop_->tasks.Token();
    asio::post(loop_->io, [l = loop_.get(), done] {
      l->StopAll();
      l->acceptor.reset();
      l->front.reset();
    });
    // The handler's copy must be the only one left: one kept here would hold WaitStopped until the
    // deadline, or forever without one.
    done.reset();
    if (!WaitStopped(deadline)) err = Error::New("context deadline exceeded");
    StopProbe();
  }
  Logf(LogLevel::kInfo, "Server has been stopped");
  return err;
}

// In server mode the endpoint itself leads to the connection, and the cast gives null for an
// endpoint of another kind. A connection that is gone and one that refuses the batch give the same
// error.
Error Server::SendDatagrams(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& to) {
  if (!serverMode_) return loop_->SendFromEngine(bufs, to);
  const auto* pe = dynamic_cast<const PipeEndpoint*>(&to);
  if (pe == nullptr) return Errorf("no pipe connection for {}", to.DstToString());
  std::shared_ptr<Connection> c = pe->connection();
  if (!c || !c->SendBatch(bufs)) return Error::New("pipe connection closed");
  return Error();
}

}  // namespace tervane::pipe
