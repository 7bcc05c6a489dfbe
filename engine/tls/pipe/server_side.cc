// The server side: the TCP accept loop, the bound on connections still in
// their handshake, and the session of each upgraded connection with its UDP
// socket to the destination.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/tls/pipe/endpoint.h"
#include "engine/tls/pipe/inbox.h"
#include "engine/tls/pipe/loop.h"

namespace tervane::pipe {

// ServerSession: an accepted, upgraded connection and where its datagrams
// go: its UDP socket to the destination, or in engine mode the engine's
// inbox. Loop thread only.
struct ServerSession : std::enable_shared_from_this<ServerSession> {
  ServerSession(Server::Loop& l, std::shared_ptr<Connection> c, int fd, bool v6)
      : loop(l), conn(std::move(c)) {
    udp.emplace(l.io, v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd);
  }
  // Engine mode: the datagrams' source is the client's address.
  ServerSession(Server::Loop& l, std::shared_ptr<Connection> c) : loop(l), conn(std::move(c)) {
    conn::AddrPort ap;
    (void)conn::AddrPort::Parse(conn->remote(), &ap);  // an unknown address reads as the zero one
    from = std::make_shared<PipeEndpoint>(ap, conn);
  }
  Server::Loop& loop;
  std::shared_ptr<Connection> conn;
  // Set exactly when from is not: a session either owns a UDP socket or feeds the inbox.
  std::optional<asio::ip::udp::socket> udp;
  std::shared_ptr<conn::Endpoint> from;  // engine mode
  bool reading = false;
  bool ended = false;

  void Start(const std::string& leftover) {
    // The handlers are handed to the connection, which this session owns, so they hold the session
    // weakly; a strong pointer could tie the two in a cycle that keeps both alive.
    std::weak_ptr<ServerSession> w = weak_from_this();
    Connection::Handlers h;
    if (from) {
      h.datagrams = loop.EngineDelivery(conn, from);
    } else {
      h.datagrams = [w](Connection::Datagrams d) {
        if (auto s = w.lock()) s->ToUdp(d);
        return true;
      };
    }
    h.closed = [w](const Error&) {
      if (auto s = w.lock()) s->End();
    };
    h.writable = [w] {
      if (auto s = w.lock()) s->Arm();
    };
    conn->StartRelay(std::span(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size()), std::move(h));
    if (udp) Arm();
  }
  // Sends in groups of at most kUdpBatch: 2 * kUdpBatch + 3 non-empty messages go out in three
  // calls. A send error leaves the session open and is only logged, at a limited rate.
  void ToUdp(Connection::Datagrams d) {
    std::span<const uint8_t> keep[kUdpBatch];
    size_t n = 0;
    int err = 0;
    for (const auto& x : d) {
      if (x.empty()) continue;  // an empty message carries nothing to send
      keep[n++] = x;
      if (n == kUdpBatch) {
        SendBatch(udp->native_handle(), std::span(keep, n), nullptr, 0, &err);
        n = 0;
      }
    }
    if (n > 0) SendBatch(udp->native_handle(), std::span(keep, n), nullptr, 0, &err);
    uint64_t held;
    if (err != 0 && loop.send_log.Allow(&held)) {
      Logf(LogLevel::kDebug, "failed to write to {}: {} ({} more)", loop.server.destinationAddr_, strerror(err), held);
    }
  }
  void Arm() {
    // One wait at a time: Start, the writable handler and OnReadable all come here. The strong
    // self keeps the session alive until the wait completes, which closing the socket in End
    // brings about.
    if (reading || ended) return;
    reading = true;
    udp->async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->reading = false;
      if (ec || self->ended) return;
      self->OnReadable();
    });
  }
  void OnReadable() {
    // The rounds are bounded so that one busy session cannot hold the loop. A batch that is not
    // full means the socket was drained, which saves another Recv. On a backlog the rest stays in
    // the kernel's socket buffer.
    for (int round = 0; round < kRecvRounds && !conn->Backlogged(); ++round) {
      const int n = loop.rx.Recv(udp->native_handle());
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
      // No new wait while backlogged: a socket with datagrams left would be readable at once and
      // the loop would spin. The writable handler arms it again.
      conn->WantWritable();
      return;
    }
    Arm();
  }
  void End() {
    if (ended) return;
    // Set before Close, so that a closed handler leading back here stops at the check above.
    ended = true;
    error_code ec;
    if (udp) (void)udp->close(ec);  // released either way
    conn->Close(ErrClosed());
    loop.sessions.erase(shared_from_this());
  }
};

std::function<bool(Connection::Datagrams)> Server::Loop::EngineDelivery(const std::shared_ptr<Connection>& c,
                                                                        std::shared_ptr<conn::Endpoint> from) {
  Inbox* inbox = server.inbox_;
  std::weak_ptr<Connection> w = c;
  // Posted, because a connection belongs to the loop and the inbox's reader need not be on it. The
  // weak pointer lets the connection go while a resume is outstanding.
  std::function<void()> resume = [io = &io, w] {
    asio::post(*io, [w] {
      if (auto c = w.lock()) c->Resume();
    });
  };
  return [inbox, from = std::move(from), resume = std::move(resume)](Connection::Datagrams d) {
    return inbox->Push(d, from, resume);
  };
}

// A chain of single accepts, each handler starting the next. The token travels along, through the
// retry pause too, so Shutdown waits until the chain has ended.
void Server::Loop::Accept(std::shared_ptr<void> token) {
  acceptor->async_accept([this, token](const error_code& ec, tcp::socket s) {
    if (!running) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory: this connection is refused, the loop
      // goes on after a pause.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        uint64_t held;
        if (accept_log.Allow(&held)) Logf(LogLevel::kError, "failed to accept: {} ({} more)", ec.message(), held);
        // With descriptors used up, the next accept would likely fail at once and keep the loop
        // busy; 100 ms gives some time to be freed.
        accept_retry.expires_after(std::chrono::milliseconds(100));
        accept_retry.async_wait([this, token](const error_code& tec) {
          if (!tec && running) Accept(token);
        });
        return;
      }
      Logf(LogLevel::kError, "exit serve loop due to: {}", ec.message());
      error_code ignored;
      (void)acceptor->close(ignored);  // nothing more is accepted either way
      return;
    }
    OnAccepted(std::move(s));
    Accept(token);
  });
}

namespace {

// The address part of a connection's "%v" remote text ("1.2.3.4:5",
// "[::1]:5").
std::string_view SourceOf(const Connection& c) {
  std::string_view r = c.remote();
  return r.substr(0, r.rfind(':'));
}

}  // namespace

void Server::Loop::OnAccepted(tcp::socket s) {
  on_loop.AssertOnLoop();
  auto c = std::make_shared<Connection>(io, ssl, std::move(s), true, on_loop);
  c->token = tasks.Token();
  Logf(LogLevel::kDebug, "Accepted new connection from {}", c->remote());
  const std::string source(SourceOf(*c));
  // A source with 64 connections waiting that opens another loses its own stalest one. With 256
  // waiting in all and the source below 64, the stalest of any source goes. Either way a slot is
  // freed before the newcomer is added.
  size_t from_source = 0;
  for (const auto& p : pending) from_source += SourceOf(*p) == source;
  // The newcomer has just made progress, so it is never the one dropped.
  if (from_source >= kMaxPendingPerSource) {
    EvictPending(&source);
  } else if (pending.size() >= kMaxPendingConnections) {
    EvictPending(nullptr);
  }
  pending.push_back(c);
  auto token = tasks.Token();
  c->ServerUpgrade(upgrade, [this, c, token](Error err, std::string leftover) {
    OnUpgraded(c, std::move(err), std::move(leftover));
  });
}

void Server::Loop::EvictPending(const std::string* source) {
  on_loop.AssertOnLoop();
  auto victim = pending.end();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (source != nullptr && SourceOf(**it) != *source) continue;
    if (victim == pending.end() || (*it)->progress() < (*victim)->progress()) victim = it;
  }
  if (victim == pending.end()) return;
  // Held in a local because erase ends the list's hold on it. It leaves pending before Close, so
  // an OnUpgraded that follows finds nothing to remove.
  std::shared_ptr<Connection> c = *victim;
  pending.erase(victim);
  c->Close(Error::New("too many connections in their handshake"));
}

void Server::Loop::OnUpgraded(const std::shared_ptr<Connection>& c, Error err, std::string leftover) {
  on_loop.AssertOnLoop();
  // Not finding it is normal: EvictPending and StopAll take connections out themselves.
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (*it == c) {
      pending.erase(it);
      break;
    }
  }
  if (!running) return;
  if (!err && server.inbox_ != nullptr) {
    auto s = std::make_shared<ServerSession>(*this, c);
    sessions.insert(s);
    s->Start(leftover);
    return;
  }
  if (err) {
    uint64_t held;
    if (accept_log.Allow(&held)) {
      if (held > 0) {
        Logf(LogLevel::kError, "failed to accept server conn: {} ({} more since the last line)", err, held);
      } else {
        Logf(LogLevel::kError, "failed to accept server conn: {}", err);
      }
    }
    return;
  }
  // Each session has its own UDP socket, so the replies arriving on it belong to this one client.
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
  // In the set before Start, because End erases from it; inserted afterwards, a session that ended
  // during Start would stay behind.
  sessions.insert(s);
  s->Start(leftover);
}

void Server::Loop::EndSessions() {
  // End erases from sessions, which would upset iteration over the set itself, so a copy is
  // walked.
  auto sess = sessions;
  for (const auto& s : sess) s->End();
  sessions.clear();
}

void Server::Loop::SweepSessions(std::chrono::steady_clock::time_point now) {
  auto sess = sessions;
  for (const auto& s : sess) {
    const auto quiet = now - s->conn->LastActive();
    // With the default 15 s sweep, a relay is closed after 5:00 to about 5:15 of silence. One
    // quiet for 40 s is only asked for its buffers, again at each sweep until it is active.
    if (quiet > kIdleTimeout) {
      Logf(LogLevel::kDebug, "Closing idle connection from {}", s->conn->remote());
      s->End();
    } else if (quiet > kQuietFor) {
      s->conn->ReleaseIdleBuffers();
    }
  }
}

}  // namespace tervane::pipe
