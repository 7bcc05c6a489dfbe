// The server loop: start and shutdown, the TCP accept loop and the bound on
// connections still in their handshake, and the two kinds of relay (a
// server-side session to the UDP destination, a client-side link per UDP
// sender with its reconnects).
#include "engine/tls/pipe/server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/hostport.h"
#include "engine/tls/pipe/asio.h"
#include "engine/tls/pipe/connection.h"
#include "engine/tls/pipe/stub_cert.h"
#include "engine/tls/tunnel/log.h"
#include "engine/tls/udp/batch.h"

namespace tervane::pipe {

namespace {

// How often idle relays and links are looked for.
constexpr auto kSweepInterval = std::chrono::seconds(15);
// Datagrams a client link keeps while it has no connection.
constexpr size_t kLinkQueue = 256;
// Receive rounds per readiness event, so one busy socket cannot starve the
// loop.
constexpr int kRecvRounds = 8;

// Tasks counts the work a Shutdown waits for: every Token alive is one
// running piece (a connection, a pending operation, the accept loop).
// Thread-safe.
class Tasks {
 public:
  std::shared_ptr<void> Token() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++count_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard<std::mutex> l(mu_);
      if (--count_ == 0) cv_.notify_all();
    });
  }
  // WaitUntil returns false when the deadline passed first.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    auto idle = [&] { return count_ == 0; };
    if (!deadline) {
      cv_.wait(l, idle);
      return true;
    }
    return cv_.wait_until(l, *deadline, idle);
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

// DialThread runs the blocking dials of a client one after another, off
// the loop. Thread-safe.
class DialThread {
 public:
  DialThread() : thread_([this] { run(); }) {}
  ~DialThread() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

std::chrono::milliseconds BackoffDelay(int failures) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  auto d = kFirstBackoff * (1 << std::min(failures, 10));
  if (d > kMaxBackoff) d = kMaxBackoff;
  return d / 2 + std::chrono::milliseconds(rng() % (d.count() / 2 + 1));
}

}  // namespace

struct ServerSession;
struct Link;

struct Server::Loop {
  explicit Loop(Server& s) : server(s), sweep(io), acceptRetry(io) {}

  Server& server;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls};
  Tasks tasks;
  std::optional<DialThread> dials;  // client mode
  std::thread thread;

  // Everything below is used on the loop thread only.
  std::optional<tcp::acceptor> acceptor;        // server mode
  std::optional<asio::ip::udp::socket> front;   // client mode
  UdpAddr frontAddr;
  RecvBatch rx;
  asio::steady_timer sweep;
  asio::steady_timer acceptRetry;
  bool running = false;
  UpgradeParams upgrade;
  std::list<std::shared_ptr<Connection>> pending;
  std::set<std::shared_ptr<ServerSession>> sessions;
  std::map<std::string, std::shared_ptr<Link>> links;
  LogLimiter acceptLog{std::chrono::seconds(10)};
  LogLimiter sendLog{std::chrono::seconds(10)};

  void begin();
  void stopAll();
  void accept(std::shared_ptr<void> token);
  void onAccepted(tcp::socket s);
  void evictPending();
  void onUpgraded(const std::shared_ptr<Connection>& c, Error err, std::string leftover);
  void armFront(std::shared_ptr<void> token);
  void onFrontReadable();
  void armSweep();
  void onSweep();
};

// ServerSession: an accepted, upgraded connection and its UDP socket to the
// destination. Loop thread only.
struct ServerSession : std::enable_shared_from_this<ServerSession> {
  ServerSession(Server::Loop& l, std::shared_ptr<Connection> c, int fd, bool v6)
      : loop(l), conn(std::move(c)), udp(l.io, v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd) {}
  Server::Loop& loop;
  std::shared_ptr<Connection> conn;
  asio::ip::udp::socket udp;
  bool reading = false;
  bool ended = false;

  void start(const std::string& leftover) {
    std::weak_ptr<ServerSession> w = weak_from_this();
    Connection::Handlers h;
    h.datagrams = [w](Connection::Datagrams d) {
      if (auto s = w.lock()) s->toUdp(d);
    };
    h.closed = [w](const Error&) {
      if (auto s = w.lock()) s->end();
    };
    h.writable = [w] {
      if (auto s = w.lock()) s->arm();
    };
    conn->StartRelay(std::span(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size()), std::move(h));
    arm();
  }
  void toUdp(Connection::Datagrams d) {
    std::span<const uint8_t> keep[kUdpBatch];
    size_t n = 0;
    int err = 0;
    for (const auto& x : d) {
      if (x.empty()) continue;  // an empty message carries nothing to send
      keep[n++] = x;
      if (n == kUdpBatch) {
        SendBatch(udp.native_handle(), std::span(keep, n), nullptr, 0, &err);
        n = 0;
      }
    }
    if (n > 0) SendBatch(udp.native_handle(), std::span(keep, n), nullptr, 0, &err);
    uint64_t held;
    if (err != 0 && loop.sendLog.Allow(&held)) {
      Logf(LogLevel::kDebug, "failed to write to {}: {} ({} more)", loop.server.destinationAddr_, strerror(err), held);
    }
  }
  void arm() {
    if (reading || ended) return;
    reading = true;
    udp.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->reading = false;
      if (ec || self->ended) return;
      self->onReadable();
    });
  }
  void onReadable() {
    for (int round = 0; round < kRecvRounds && !conn->Backlogged(); ++round) {
      const int n = loop.rx.Recv(udp.native_handle());
      // A refused destination (nothing listening yet) reports once; the
      // session goes on.
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (!loop.rx.Data(i).empty()) conn->Send(loop.rx.Data(i));
      }
      if (n < static_cast<int>(kUdpBatch)) break;
    }
    conn->Flush();
    if (conn->closed()) return;
    if (conn->Backlogged()) {
      conn->WantWritable();
      return;
    }
    arm();
  }
  void end() {
    if (ended) return;
    ended = true;
    error_code ec;
    (void)udp.close(ec);  // released either way
    conn->Close(ErrClosed());
    loop.sessions.erase(shared_from_this());
  }
};

// Link: the client side of one UDP sender, with its connection when there
// is one. Loop thread only.
struct Link : std::enable_shared_from_this<Link> {
  enum class State { kIdle, kConnecting, kUp, kBackoff };
  Link(Server::Loop& l, const sockaddr_storage& from, socklen_t len) : loop(l), timer(l.io), senderLen(len) {
    std::memcpy(&sender, &from, len);
    lastUse = std::chrono::steady_clock::now();
  }
  Server::Loop& loop;
  asio::steady_timer timer;
  sockaddr_storage sender{};
  socklen_t senderLen;
  State state = State::kIdle;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<void> token;  // while a dial or connection is in progress
  std::deque<std::vector<uint8_t>> queue;
  int failures = 0;  // failed attempts since the last connection was up
  bool ended = false;
  std::chrono::steady_clock::time_point lastUse;

  Server& server() { return loop.server; }

  void send(std::span<const uint8_t> d) {
    lastUse = std::chrono::steady_clock::now();
    if (state == State::kUp) {
      conn->Send(d);  // a full backlog drops, as a UDP path does
      return;
    }
    if (queue.size() == kLinkQueue) queue.pop_front();
    queue.emplace_back(d.begin(), d.end());
    if (state == State::kIdle) connect();
  }
  void flush() {
    if (state == State::kUp) conn->Flush();
  }
  void connect() {
    state = State::kConnecting;
    std::weak_ptr<Link> w = weak_from_this();
    Server* s = &server();
    asio::io_context* io = &loop.io;
    auto t = loop.tasks.Token();
    loop.dials->Post([w, s, io, t] {
      auto [fd, err] = s->dialer_->DialTCP(s->destinationAddr_);
      asio::post(*io, [w, fd = fd, err = err, t] {
        auto l = w.lock();
        if (!l || l->ended) {
          if (fd >= 0) ::close(fd);
          return;
        }
        l->onDialed(fd, err);
      });
    });
  }
  void onDialed(int fd, const Error& err) {
    const std::string& dest = server().destinationAddr_;
    if (err) {
      Error e = Wrapf(err, "failed to open connection to {}: {}", dest, err);
      return fail(Errorf("failed to connect to {}: {}", dest, e));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    tcp::socket sock(loop.io);
    (void)sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(Errorf("failed to connect to {}: {}", dest, ec.message()));
    }
    conn = std::make_shared<Connection>(loop.io, loop.ssl, std::move(sock), false);
    conn->token = loop.tasks.Token();
    std::weak_ptr<Link> w = weak_from_this();
    conn->ClientUpgrade(server().serverName_, server().verify_, server().password_, server().upgradeTimeout_,
                        [w](Error e, ClientStep step) {
                          auto l = w.lock();
                          if (!l || l->ended) return;
                          l->onUpgraded(std::move(e), step);
                        });
  }
  void onUpgraded(Error err, ClientStep step) {
    const std::string& dest = server().destinationAddr_;
    if (err) {
      if (step == ClientStep::kTls) {
        Error e = Wrapf(err, "cannot establish connection to {}: {}", dest, err);
        return fail(Errorf("failed to connect to {}: {}", dest, e));
      }
      return fail(Errorf("failed to upgrade: {}", err));
    }
    if (failures > 0) Logf(LogLevel::kInfo, "Connected to {} again after {} failed attempts", dest, failures);
    failures = 0;
    state = State::kUp;
    std::weak_ptr<Link> w = weak_from_this();
    Connection::Handlers h;
    h.datagrams = [w](Connection::Datagrams d) {
      if (auto l = w.lock()) l->toSender(d);
    };
    h.closed = [w](const Error& e) {
      if (auto l = w.lock()) l->onDropped(e);
    };
    conn->StartRelay({}, std::move(h));
    for (const auto& d : queue) conn->Send(d);
    queue.clear();
    conn->Flush();
  }
  void toSender(Connection::Datagrams d) {
    lastUse = std::chrono::steady_clock::now();
    if (!loop.front) return;
    std::span<const uint8_t> keep[kUdpBatch];
    size_t n = 0;
    int err = 0;
    const int fd = loop.front->native_handle();
    for (const auto& x : d) {
      if (x.empty()) continue;
      keep[n++] = x;
      if (n == kUdpBatch) {
        SendBatch(fd, std::span(keep, n), reinterpret_cast<const sockaddr*>(&sender), senderLen, &err);
        n = 0;
      }
    }
    if (n > 0) SendBatch(fd, std::span(keep, n), reinterpret_cast<const sockaddr*>(&sender), senderLen, &err);
  }
  void onDropped(const Error& e) {
    if (ended) return;
    Logf(LogLevel::kInfo, "Connection to {} closed: {}", server().destinationAddr_, e);
    conn.reset();
    retryLater();
  }
  void fail(const Error& line) {
    // One line per series of failed attempts; the rest at debug level.
    Logf(failures == 0 ? LogLevel::kError : LogLevel::kDebug, "{}", line);
    if (conn) conn->Close(ErrClosed());
    conn.reset();
    ++failures;
    retryLater();
  }
  void retryLater() {
    state = State::kBackoff;
    token = loop.tasks.Token();
    timer.expires_after(BackoffDelay(failures));
    timer.async_wait([w = weak_from_this()](const error_code& ec) {
      auto l = w.lock();
      if (!l || ec || l->ended) return;
      l->token.reset();
      if (!l->queue.empty()) {
        l->connect();
      } else {
        l->state = State::kIdle;
      }
    });
  }
  void end() {
    if (ended) return;
    ended = true;
    timer.cancel();
    if (conn) conn->Close(ErrClosed());
    conn.reset();
    queue.clear();
    token.reset();
  }
};

void Server::Loop::begin() {
  running = true;
  if (acceptor) {
    accept(tasks.Token());
  } else {
    armFront(tasks.Token());
  }
  armSweep();
}

void Server::Loop::stopAll() {
  running = false;
  error_code ec;
  sweep.cancel();
  acceptRetry.cancel();
  if (acceptor) {
    (void)acceptor->close(ec);
    if (ec) Logf(LogLevel::kDebug, "failed to close the listener: {}", ec.message());
  }
  if (front) {
    (void)front->close(ec);
    if (ec) Logf(LogLevel::kDebug, "failed to close the listener: {}", ec.message());
  }
  auto pend = std::move(pending);
  pending.clear();
  for (auto& c : pend) c->Close(ErrClosed());
  auto sess = sessions;
  for (const auto& s : sess) s->end();
  sessions.clear();
  for (auto& [k, l] : links) l->end();
  links.clear();
}

void Server::Loop::accept(std::shared_ptr<void> token) {
  acceptor->async_accept([this, token](const error_code& ec, tcp::socket s) {
    if (!running) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory: this connection is refused, the loop
      // goes on after a pause.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        uint64_t held;
        if (acceptLog.Allow(&held)) Logf(LogLevel::kError, "failed to accept: {} ({} more)", ec.message(), held);
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this, token](const error_code& tec) {
          if (!tec && running) accept(token);
        });
        return;
      }
      Logf(LogLevel::kError, "exit serve loop due to: {}", ec.message());
      error_code ignored;
      (void)acceptor->close(ignored);  // nothing more is accepted either way
      return;
    }
    onAccepted(std::move(s));
    accept(token);
  });
}

void Server::Loop::onAccepted(tcp::socket s) {
  auto c = std::make_shared<Connection>(io, ssl, std::move(s), true);
  c->token = tasks.Token();
  Logf(LogLevel::kDebug, "Accepted new connection from {}", c->remote());
  pending.push_back(c);
  if (pending.size() > kMaxPendingConnections) evictPending();
  auto token = tasks.Token();
  c->ServerUpgrade(upgrade, [this, c, token](Error err, std::string leftover) {
    onUpgraded(c, std::move(err), std::move(leftover));
  });
}

void Server::Loop::evictPending() {
  // The least advanced handshake goes first, the oldest among equals: a
  // crowd of idle connections cannot push out a client that is talking.
  auto victim = pending.begin();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if ((*it)->stage() < (*victim)->stage()) victim = it;
  }
  std::shared_ptr<Connection> c = *victim;
  pending.erase(victim);
  c->Close(Error::New("too many connections in their handshake"));
}

void Server::Loop::onUpgraded(const std::shared_ptr<Connection>& c, Error err, std::string leftover) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (*it == c) {
      pending.erase(it);
      break;
    }
  }
  if (!running) return;
  if (err) {
    uint64_t held;
    if (acceptLog.Allow(&held)) {
      if (held > 0) {
        Logf(LogLevel::kError, "failed to accept server conn: {} ({} more since the last line)", err, held);
      } else {
        Logf(LogLevel::kError, "failed to accept server conn: {}", err);
      }
    }
    return;
  }
  auto [fd, derr] = server.dialer_->DialUDP(server.destinationAddr_);
  if (derr) {
    Logf(LogLevel::kError, "failed to connect to {}: {}", server.destinationAddr_, derr);
    c->Close(derr);
    return;
  }
  SetUdpBuffers(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto s = std::make_shared<ServerSession>(*this, c, fd, ss.ss_family == AF_INET6);
  sessions.insert(s);
  s->start(leftover);
}

void Server::Loop::armFront(std::shared_ptr<void> token) {
  front->async_wait(asio::socket_base::wait_read, [this, token](const error_code& ec) {
    if (ec || !running) return;
    onFrontReadable();
    armFront(token);
  });
}

void Server::Loop::onFrontReadable() {
  Link* touched[kUdpBatch * kRecvRounds];
  size_t nTouched = 0;
  for (int round = 0; round < kRecvRounds; ++round) {
    const int n = rx.Recv(front->native_handle());
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      // Empty datagrams open nothing and carry nothing.
      if (rx.Data(i).empty()) continue;
      std::string key(reinterpret_cast<const char*>(&rx.From(i)), rx.FromLen(i));
      auto it = links.find(key);
      if (it == links.end()) {
        it = links.emplace(key, std::make_shared<Link>(*this, rx.From(i), rx.FromLen(i))).first;
        if (LogEnabled(LogLevel::kDebug)) {
          UdpAddr a;
          std::memcpy(&a.ss, &rx.From(i), rx.FromLen(i));
          a.len = rx.FromLen(i);
          Logf(LogLevel::kDebug, "Accepted new connection from {}", a.String());
        }
      }
      Link* l = it->second.get();
      l->send(rx.Data(i));
      if (nTouched == 0 || touched[nTouched - 1] != l) touched[nTouched++] = l;
    }
    if (n < static_cast<int>(kUdpBatch)) break;
  }
  for (size_t i = 0; i < nTouched; ++i) touched[i]->flush();
}

void Server::Loop::armSweep() {
  sweep.expires_after(kSweepInterval);
  sweep.async_wait([this](const error_code& ec) {
    if (ec || !running) return;
    onSweep();
    armSweep();
  });
}

void Server::Loop::onSweep() {
  const auto now = std::chrono::steady_clock::now();
  auto sess = sessions;
  for (const auto& s : sess) {
    if (now - s->conn->lastActive() > kIdleTimeout) {
      Logf(LogLevel::kDebug, "Closing idle connection from {}", s->conn->remote());
      s->end();
    }
  }
  for (auto it = links.begin(); it != links.end();) {
    Link& l = *it->second;
    if (now - l.lastUse > kIdleTimeout) {
      l.end();
      it = links.erase(it);
    } else {
      ++it;
    }
  }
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
  loop_->thread = std::thread([l = loop_.get()] { l->io.run(); });
}

Server::~Server() {
  bool started;
  {
    ReaderLock l(lock_);
    started = started_;
  }
  if (started) (void)Shutdown();  // logged by Shutdown; nothing to hand back from a destructor
  loop_->work.reset();
  loop_->thread.join();
  loop_->dials.reset();
  stopProbe();
}

Error Server::createTLSConfig(const Config& config) {
  serverName_ = config.TLSServerName;
  if (serverName_.empty()) {
    Logf(LogLevel::kInfo, "TLS server name is not configured, using {} by default", kPlaceholderServerName);
    serverName_ = kPlaceholderServerName;
  }
  asio::ssl::context& sslctx = loop_->ssl;
  SSL_CTX* ctx = sslctx.native_handle();
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return Error::New("cannot set TLS version");
  if (serverMode_) {
    TLSCertificate cert;
    if (!config.Certificate) {
      Logf(LogLevel::kInfo, "Generating a stub certificate for {}", serverName_);
      Error err;
      std::tie(cert, err) = createStubCertificate(serverName_);
      if (err) return Wrapf(err, "failed to generate a stub certificate: {}", err);
    } else {
      Logf(LogLevel::kInfo, "Using the supplied TLS certificate");
      cert = *config.Certificate;
    }
    error_code ec;
    (void)sslctx.use_certificate_chain(asio::buffer(cert.certPEM), ec);  // checked through ec
    if (!ec) (void)sslctx.use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem, ec);
    if (ec) return Errorf("failed to load the TLS certificate: {}", ec.message());
    return Error();
  }
  // The ClientHello of a mobile HTTP client: TLS 1.2 only, these suites in
  // this order, no tickets, these groups and signature algorithms, OCSP
  // stapling requested per connection.
  static const uint16_t kSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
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

std::string Server::String() const {
  if (serverMode_) return fmt::format("tls://{} <-> udp://{}", listenAddr_, destinationAddr_);
  return fmt::format("udp://{} <-> tls://{}", listenAddr_, destinationAddr_);
}

std::string Server::Addr() {
  MutexLock l(listenMu_);
  return addr_;
}

// createListener opens the socket the loop will serve; the loop does not
// touch it until begin() is posted.
Error Server::createListener() {
  Loop& l = *loop_;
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
    if (ec) {
      ::close(fd);
      l.front.reset();
      return Errorf("listen udp {}: {}", listenAddr_, ec.message());
    }
    l.frontAddr = bound;
    MutexLock ml(listenMu_);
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
  MutexLock ml(listenMu_);
  addr_ = EndpointString(a.local_endpoint(ec));
  return Error();
}

void Server::stopProbe() {
  {
    MutexLock ml(listenMu_);
    if (probe_) probe_->Close();
  }
  if (probeThread_.joinable()) probeThread_.join();
}

Error Server::Start() {
  Logf(LogLevel::kInfo, "Starting the server {}", String());
  WriterLock l(lock_);
  if (started_) return Error::New("Server is already started");
  dialer_->Reset();
  stopProbe();
  {
    MutexLock ml(listenMu_);
    probe_.reset();
  }
  // The loop is idle between a Shutdown and a Start (Shutdown waited for
  // every operation), so the listener can be set up from here.
  if (Error e = createListener()) return Wrapf(e, "failed to start pipe: {}", e);
  loop_->upgrade = UpgradeParams{upgradeTimeout_, password_, ""};
  if (!probeReverseProxyURL_.empty()) {
    auto [probe, err] = ProbeProxy::Listen(probeReverseProxyURL_);
    if (err) {
      loop_->acceptor.reset();
      return Wrapf(err, "failed to start probe reverse proxy: {}", err);
    }
    ProbeProxy* p = probe.get();
    loop_->upgrade.probeAddr = p->Addr();
    {
      MutexLock ml(listenMu_);
      probe_ = std::move(probe);
    }
    probeThread_ = std::thread([p] {
      Logf(LogLevel::kInfo, "Starting probe reverse proxy");
      Error e = p->Serve();
      Logf(LogLevel::kInfo, "Probe reverse proxy has been stopped due to: {}", e);
    });
  }
  asio::post(loop_->io, [l = loop_.get()] { l->begin(); });
  started_ = true;
  Logf(LogLevel::kInfo, "Server has been started");
  return Error();
}

Error Server::Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Logf(LogLevel::kInfo, "Stopping the server {}", String());
  bool wasStarted;
  {
    WriterLock l(lock_);
    wasStarted = started_;
    started_ = false;
  }
  Error err;
  if (wasStarted) {
    dialer_->Cancel();
    auto done = loop_->tasks.Token();
    asio::post(loop_->io, [l = loop_.get(), done] {
      l->stopAll();
      l->acceptor.reset();
      l->front.reset();
    });
    done.reset();
    if (!loop_->tasks.WaitUntil(deadline)) err = Error::New("context deadline exceeded");
    stopProbe();
  }
  Logf(LogLevel::kInfo, "Server has been stopped");
  return err;
}

}  // namespace tervane::pipe
