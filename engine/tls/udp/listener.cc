/*
 * Demultiplexes one UDP socket into a connection per sender. Listen binds the socket and starts a
 * thread that runs ReadLoop, which passes each non-empty datagram to acceptMsg. That looks the
 * sender up by its address text, announces a new connection through the accept queue and puts the
 * datagram in the connection's own queue, where Read picks it up. Writes bypass the queues and go
 * out through the shared socket. Close has to release everything the thread may be waiting on
 * before it joins it.
 */
#include "engine/tls/udp/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hostport.h"
#include "engine/tls/tunnel/log.h"

namespace tervane::pipe {

// The text doubles as the key of natTable_, so address, zone and port all have to be in it to keep
// two senders apart.
std::string UdpAddr::String() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string zone;
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = "";
      // An interface index without a name is printed as a number, so index 7 gives "%7".
      zone = if_indextoname(a->sin6_scope_id, name) ? std::string("%") + name
                                                     : fmt::format("%{}", a->sin6_scope_id);
    }
    return fmt::format("[{}{}]:{}", host, zone, ntohs(a->sin6_port));
  }
  return "<nil>";
}

std::pair<UdpAddr, Error> ResolveUdpAddr(const std::string& address) {
  HostPort hp;
  if (Error err = SplitHostPort(address, &hp)) return {{}, err};
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // With a null node, AI_PASSIVE yields the wildcard address; without the flag it would be
  // loopback. ":5000" therefore listens on all addresses.
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return {{}, Errorf("lookup {}: {}", address, gai_strerror(rc))};
  }
  UdpAddr out;
  // Only the first result is used. It is copied out because freeaddrinfo releases the list.
  std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  return {out, Error()};
}

SharedFd::~SharedFd() { ::close(fd); }

udpConn::udpConn(UdpAddr peer, std::shared_ptr<SharedFd> fd, UdpAddr local)
    : peerAddr_(std::move(peer)), fd_(fd), local_(std::move(local)) {}

bool udpConn::IsClosed() {
  MutexLock l(closedMu_);
  return closed_;
}

bool udpConn::Deliver(std::vector<uint8_t> datagram) { return chanMsg_.Put(std::move(datagram)); }

// A new datagram is taken only when the last one is used up. With a 1000-byte buffer, a 3000-byte
// datagram moves remaining_pos_ to 1000, 2000 and 3000, and the fourth call waits on the queue.
IoResult udpConn::Read(std::span<uint8_t> b) {
  if (remaining_pos_ == remaining_.size()) {
    if (IsClosed()) return {0, ErrClosed()};
    std::optional<std::vector<uint8_t>> d = chanMsg_.Take();
    // Checked again because Close may have run during the wait; a datagram taken after that is
    // discarded.
    if (!d || IsClosed()) return {0, ErrClosed()};
    remaining_ = std::move(*d);
    remaining_pos_ = 0;
  }
  size_t n = std::min(b.size(), remaining_.size() - remaining_pos_);
  if (n > 0) std::memcpy(b.data(), remaining_.data() + remaining_pos_, n);
  remaining_pos_ += n;
  return {n, Error()};
}

IoResult udpConn::Write(std::span<const uint8_t> b) {
  ssize_t n = ::sendto(fd_->fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peerAddr_.ss),
                       peerAddr_.len);
  if (n < 0) return {0, Error::FromErrno(fmt::format("write udp {}->{}", local_.String(), peerAddr_.String()), errno)};
  return {static_cast<size_t>(n), Error()};
}

Error udpConn::Close() {
  MutexLock l(closedMu_);
  if (!closed_) {
    // Set before the queue closes, so a reader woken by the queue already sees the flag. The
    // natTable_ entry stays until the sender's next datagram replaces it or the listener closes.
    closed_ = true;
    chanMsg_.Close();
  }
  return Error();
}

std::pair<std::unique_ptr<Listener>, Error> Listener::Listen(const std::string& network,
                                                            const std::string& address) {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return {nullptr, Errorf("listen {}: unknown network {}", network, network)};
  }
  auto [addr, err] = ResolveUdpAddr(address);
  if (err) return {nullptr, err};
  int fd = ::socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Error::FromErrno(fmt::format("listen udp {}", address), errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    Error e = Error::FromErrno(fmt::format("listen udp {}", address), errno);
    ::close(fd);
    return {nullptr, e};
  }
  UdpAddr local;
  // getsockname reads the length as the room available, then overwrites it. The call is needed to
  // learn the real port when the address asked for port 0.
  local.len = sizeof local.ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local.ss), &local.len);
  std::unique_ptr<Listener> l(new Listener(std::make_shared<SharedFd>(fd), local));
  // The thread keeps a raw pointer, which moving the unique_ptr does not change. It stays valid
  // because the destructor calls Close, which joins the thread before the members are destroyed.
  l->read_loop_ = std::thread([p = l.get()] { p->ReadLoop(); });
  return {std::move(l), Error()};
}

Listener::Listener(std::shared_ptr<SharedFd> fd, UdpAddr local) : fd_(fd), local_(std::move(local)) {}

Listener::~Listener() {
  if (Error e = Close()) Logf(LogLevel::kDebug, "failed to close the listener: {}", e);
}

void Listener::ReadLoop() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    {
      // The lock is released before recvfrom blocks; otherwise Close could not set the flag.
      MutexLock l(closedMu_);
      if (closed_) return;
    }
    UdpAddr sender;
    // recvfrom overwrites the length, so it is reset for each datagram.
    sender.len = sizeof sender.ss;
    ssize_t n = ::recvfrom(fd_->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender.ss),
                           &sender.len);
    // Errors other than a closed socket and empty datagrams are skipped; a
    // shut-down socket returns 0 and the closed flag ends the loop.
    if (n <= 0) {
      if (n < 0 && errno == EBADF) return;
      continue;
    }
    acceptMsg(sender, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
  }
}

void Listener::acceptMsg(const UdpAddr& sender, std::vector<uint8_t> datagram) {
  const std::string key = sender.String();
  std::shared_ptr<udpConn> c;
  bool fresh = false;
  {
    MutexLock l(natTableMu_);
    auto it = natTable_.find(key);
    // A closed connection counts as absent, so its sender gets a fresh one under the same key.
    if (it == natTable_.end() || it->second->IsClosed()) {
      c = std::make_shared<udpConn>(sender, fd_, local_);
      natTable_[key] = c;
      fresh = true;
    } else {
      c = it->second;
    }
  }
  // Only this task inserts, so order is kept without holding natTableMu_
  // while waiting on a full queue; both queues close on Close, which ends
  // the wait.
  if (fresh && !chanAccept_.Put(c)) return;
  // The result is ignored: if the connection was closed since the lookup, the datagram is dropped.
  // The local shared_ptr keeps the connection alive even if Close clears the table meanwhile.
  c->Deliver(std::move(datagram));
}

std::pair<std::shared_ptr<udpConn>, Error> Listener::Accept() {
  {
    MutexLock l(closedMu_);
    if (closed_) return {nullptr, ErrClosed()};
  }
  std::optional<std::shared_ptr<udpConn>> c = chanAccept_.Take();
  if (!c) return {nullptr, ErrClosed()};
  return {std::move(*c), Error()};
}

Error Listener::Close() {
  {
    MutexLock l(closedMu_);
    if (closed_) return Error();
    // Set first, so that the read loop ends at its next check once the steps below have woken it.
    closed_ = true;
  }
  chanAccept_.Close();
  {
    MutexLock l(natTableMu_);
    for (auto& [key, c] : natTable_) {
      if (Error e = c->Close()) Logf(LogLevel::kDebug, "failed to close udp conn {}: {}", key, e);
    }
    // Nothing will be routed any more; dropping the entries lets the socket
    // close as soon as the last connection is released.
    natTable_.clear();
  }
  // shutdown wakes the read loop's recvfrom (also on an unconnected UDP
  // socket, which reports ENOTCONN); the descriptor itself is closed by the
  // last holder.
  if (::shutdown(fd_->fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    // Built before the join, which could change errno.
    Error e = Error::FromErrno("close", errno);
    if (read_loop_.joinable()) read_loop_.join();
    return e;
  }
  if (read_loop_.joinable()) read_loop_.join();
  return Error();
}

}  // namespace tervane::pipe
