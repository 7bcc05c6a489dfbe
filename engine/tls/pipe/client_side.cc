// The client side: the UDP socket the engine sends to, and one link per
// sender with its connection, its queue while there is none, and the
// reconnects with back-off.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "engine/tls/pipe/loop.h"

namespace tervane::pipe {

namespace {

// Datagrams a client link keeps while it has no connection.
constexpr size_t kLinkQueue = 256;

std::chrono::milliseconds BackoffDelay(int failures) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  auto d = kFirstBackoff * (1 << std::min(failures, 10));
  if (d > kMaxBackoff) d = kMaxBackoff;
  return d / 2 + std::chrono::milliseconds(rng() % (d.count() / 2 + 1));
}

}  // namespace

// Link: the client side of one sender (a UDP sender, or in engine mode an
// endpoint the engine sends to), with its connection when there is one.
// The connection state is the loop's; the queue and the relaying connection
// are shared with the engine's senders under mu (after links_mu, before the
// connection's own lock).
struct Link : std::enable_shared_from_this<Link> {
  enum class State { kIdle, kConnecting, kUp, kBackoff };
  Link(Server::Loop& l, const sockaddr_storage& from, socklen_t len) : loop(l), timer(l.io), sender_len(len) {
    std::memcpy(&sender, &from, len);
    Touch();
  }
  Link(Server::Loop& l, std::shared_ptr<conn::Endpoint> ep) : loop(l), timer(l.io), engine_ep(std::move(ep)) {
    Touch();
  }
  Server::Loop& loop;
  asio::steady_timer timer;
  sockaddr_storage sender{};
  socklen_t sender_len = 0;
  const std::shared_ptr<conn::Endpoint> engine_ep;  // engine mode
  // Loop thread only.
  State state = State::kIdle;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<void> token;  // while a dial or connection is in progress
  int failures = 0;  // failed attempts since the last connection was up
  bool ended = false;
  // Shared with the engine's senders.
  Mutex mu;
  std::shared_ptr<Connection> relaying TV_GUARDED_BY(mu);  // conn once it is up
  std::deque<std::vector<uint8_t>> queue TV_GUARDED_BY(mu);  // while there is none
  bool kick_posted TV_GUARDED_BY(mu) = false;
  bool closed_for_senders TV_GUARDED_BY(mu) = false;
  // steady_clock ticks; relaxed: an idle hint read by the sweep.
  std::atomic<std::chrono::steady_clock::rep> last_use{0};

  Server& server() { return loop.server; }
  void Touch() { last_use.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point LastUsed() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_use.load(std::memory_order_relaxed)));
  }
  // Keeps a datagram for the next connection, the oldest going first.
  void ParkLocked(std::span<const uint8_t> d) TV_REQUIRES(mu) {
    if (queue.size() == kLinkQueue) queue.pop_front();
    queue.emplace_back(d.begin(), d.end());
  }

  void Send(std::span<const uint8_t> d) {
    Touch();
    if (state == State::kUp) {
      conn->Send(d);  // a full backlog drops, as a UDP path does
      return;
    }
    {
      MutexLock l(mu);
      ParkLocked(d);
    }
    if (state == State::kIdle) Connect();
  }
  void Flush() {
    if (state == State::kUp) conn->Flush();
  }
  // Engine mode, any thread: the batch goes on the connection, or waits for
  // one (and wakes the loop to dial) while there is none.
  Error SendFromEngine(std::span<const std::span<const uint8_t>> bufs) {
    Touch();
    std::shared_ptr<Connection> c;
    bool kick = false;
    {
      MutexLock l(mu);
      if (closed_for_senders) return ErrNetClosed();
      c = relaying;
      if (!c) {
        for (const auto& d : bufs) {
          if (!d.empty()) ParkLocked(d);
        }
        kick = !kick_posted;
        kick_posted = true;
      }
    }
    if (kick) asio::post(loop.io, [self = shared_from_this()] { self->OnKick(); });
    if (c && !c->SendBatch(bufs)) return Error::New("pipe connection closed");
    return Error();
  }
  void OnKick() {
    bool waiting;
    {
      MutexLock l(mu);
      kick_posted = false;
      waiting = !queue.empty();
    }
    if (!ended && state == State::kIdle && waiting) Connect();
  }
  void Connect() {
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
        l->OnDialed(fd, err);
      });
    });
  }
  void OnDialed(int fd, const Error& err) {
    const std::string& dest = server().destinationAddr_;
    if (err) {
      Error e = Wrapf(err, "failed to open connection to {}: {}", dest, err);
      return Fail(Errorf("failed to connect to {}: {}", dest, e));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    tcp::socket sock(loop.io);
    (void)sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(Errorf("failed to connect to {}: {}", dest, ec.message()));
    }
    conn = std::make_shared<Connection>(loop.io, loop.ssl, std::move(sock), false, loop.on_loop);
    conn->token = loop.tasks.Token();
    std::weak_ptr<Link> w = weak_from_this();
    conn->ClientUpgrade(server().server_name_, server().verify_, server().password_, server().upgradeTimeout_,
                        [w](Error e, ClientStep step) {
                          auto l = w.lock();
                          if (!l || l->ended) return;
                          l->OnUpgraded(std::move(e), step);
                        });
  }
  void OnUpgraded(Error err, ClientStep step) {
    const std::string& dest = server().destinationAddr_;
    if (err) {
      if (step == ClientStep::kTls) {
        Error e = Wrapf(err, "cannot establish connection to {}: {}", dest, err);
        return Fail(Errorf("failed to connect to {}: {}", dest, e));
      }
      return Fail(Errorf("failed to upgrade: {}", err));
    }
    if (failures > 0) Logf(LogLevel::kInfo, "Connected to {} again after {} failed attempts", dest, failures);
    failures = 0;
    state = State::kUp;
    std::weak_ptr<Link> w = weak_from_this();
    Connection::Handlers h;
    if (engine_ep) {
      h.datagrams = loop.EngineDelivery(conn, engine_ep);
    } else {
      h.datagrams = [w](Connection::Datagrams d) {
        if (auto l = w.lock()) l->ToSender(d);
        return true;
      };
    }
    h.closed = [w](const Error& e) {
      if (auto l = w.lock()) l->OnDropped(e);
    };
    conn->StartRelay({}, std::move(h));
    {
      // What waited goes first; senders see the connection only after it.
      MutexLock l(mu);
      for (const auto& d : queue) conn->Send(d);
      queue.clear();
      relaying = conn;
    }
    conn->Flush();
  }
  void ToSender(Connection::Datagrams d) {
    Touch();
    if (!loop.front) return;
    std::span<const uint8_t> keep[kUdpBatch];
    size_t n = 0;
    int err = 0;
    const int fd = loop.front->native_handle();
    for (const auto& x : d) {
      if (x.empty()) continue;
      keep[n++] = x;
      if (n == kUdpBatch) {
        SendBatch(fd, std::span(keep, n), reinterpret_cast<const sockaddr*>(&sender), sender_len, &err);
        n = 0;
      }
    }
    if (n > 0) SendBatch(fd, std::span(keep, n), reinterpret_cast<const sockaddr*>(&sender), sender_len, &err);
  }
  void DropConnection() {
    {
      MutexLock l(mu);
      relaying.reset();
    }
    if (conn) conn->Close(ErrClosed());
    conn.reset();
  }
  void OnDropped(const Error& e) {
    if (ended) return;
    Logf(LogLevel::kInfo, "Connection to {} closed: {}", server().destinationAddr_, e);
    DropConnection();
    RetryLater();
  }
  void Fail(const Error& line) {
    // One line per series of failed attempts; the rest at debug level.
    Logf(failures == 0 ? LogLevel::kError : LogLevel::kDebug, "{}", line);
    DropConnection();
    ++failures;
    RetryLater();
  }
  void RetryLater() {
    state = State::kBackoff;
    token = loop.tasks.Token();
    timer.expires_after(BackoffDelay(failures));
    timer.async_wait([w = weak_from_this()](const error_code& ec) {
      auto l = w.lock();
      if (!l || ec || l->ended) return;
      l->token.reset();
      bool waiting;
      {
        MutexLock ml(l->mu);
        waiting = !l->queue.empty();
      }
      if (waiting) {
        l->Connect();
      } else {
        l->state = State::kIdle;
      }
    });
  }
  void End() {
    if (ended) return;
    ended = true;
    timer.cancel();
    {
      MutexLock l(mu);
      closed_for_senders = true;
      queue.clear();
    }
    DropConnection();
    token.reset();
  }
};

Error Server::Loop::SendFromEngine(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& to) {
  const conn::DstBytes b = to.DstToBytes();
  std::string key(reinterpret_cast<const char*>(b.begin()), b.size());
  std::shared_ptr<Link> link;
  {
    MutexLock l(links_mu);
    if (!links_open) return ErrNetClosed();
    auto it = links.find(key);
    if (it == links.end()) {
      // The link answers with the endpoint the engine knows the peer by.
      auto [ep, err] = conn::ParseStdNetEndpoint(to.DstToString());
      if (err) return err;
      Logf(LogLevel::kDebug, "Accepted new connection from {}", to.DstToString());
      it = links.emplace(std::move(key), std::make_shared<Link>(*this, std::move(ep))).first;
    }
    link = it->second;
  }
  return link->SendFromEngine(bufs);
}

void Server::Loop::ArmFront(std::shared_ptr<void> token) {
  front->async_wait(asio::socket_base::wait_read, [this, token](const error_code& ec) {
    if (ec || !running) return;
    OnFrontReadable();
    ArmFront(token);
  });
}

void Server::Loop::OnFrontReadable() {
  on_loop.AssertOnLoop();
  Link* touched[kUdpBatch * kRecvRounds];
  size_t n_touched = 0;
  for (int round = 0; round < kRecvRounds; ++round) {
    const int n = rx.Recv(front->native_handle());
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      // Empty datagrams open nothing and carry nothing.
      if (rx.Data(i).empty()) continue;
      std::string key(reinterpret_cast<const char*>(&rx.From(i)), rx.FromLen(i));
      MutexLock ll(links_mu);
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
      l->Send(rx.Data(i));
      if (n_touched == 0 || touched[n_touched - 1] != l) touched[n_touched++] = l;
    }
    if (n < static_cast<int>(kUdpBatch)) break;
  }
  for (size_t i = 0; i < n_touched; ++i) touched[i]->Flush();
}

void Server::Loop::EndLinks() {
  std::map<std::string, std::shared_ptr<Link>> ended;
  {
    MutexLock l(links_mu);
    links_open = false;
    ended.swap(links);
  }
  for (auto& [k, l] : ended) l->End();
}

void Server::Loop::SweepLinks(std::chrono::steady_clock::time_point now) {
  MutexLock ll(links_mu);
  for (auto it = links.begin(); it != links.end();) {
    Link& l = *it->second;
    if (now - l.LastUsed() > kIdleTimeout) {
      l.End();
      it = links.erase(it);
      continue;
    }
    if (l.conn && now - l.conn->LastActive() > kQuietFor) l.conn->ReleaseIdleBuffers();
    ++it;
  }
}

}  // namespace tervane::pipe
