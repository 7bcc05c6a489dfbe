#include "engine/conn/std_net_bind.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tervane::conn {

namespace {

Error ErrAFNoSupport() { return Error::FromErrno("", EAFNOSUPPORT); }

int BatchFromEnv() {
  const char* v = std::getenv("TERVANE_BIND_BATCH");
  if (v == nullptr || *v == '\0') return IdealBatchSize;
  int n = 0;
  auto r = std::from_chars(v, v + std::strlen(v), n);
  if (r.ec != std::errc() || *r.ptr != '\0' || n < 1) return IdealBatchSize;
  return std::min(n, IdealBatchSize);
}

void SetBuffer(int fd, int force_opt, int opt) {
  int size = kSocketBufferSize;
  // The forcing variant passes the system's cap when we may (CAP_NET_ADMIN);
  // otherwise the plain one gets as much as the cap allows. Failures only
  // cost throughput, so they are ignored.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

// Per-call message records for Send. Thread-local so that concurrent senders
// never share them and Send never allocates after a thread's first call.
struct SendBatch {
  std::array<mmsghdr, IdealBatchSize> hdrs;
  std::array<iovec, IdealBatchSize> iovs;
};
thread_local SendBatch tls_send_batch;

// Receive-side records, one set per receive function (which is never called
// concurrently with itself), allocated at Open.
struct RecvBatch {
  std::array<mmsghdr, IdealBatchSize> hdrs;
  std::array<iovec, IdealBatchSize> iovs;
  std::array<sockaddr_storage, IdealBatchSize> addrs;
};

}  // namespace

Error ListenNet(int family, uint16_t port, int* fd_out, uint16_t* bound_port) {
  *fd_out = -1;
  *bound_port = 0;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET6) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      int e = errno;
      close(fd);
      return Error::FromErrno("setsockopt IPV6_V6ONLY", e);
    }
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    s6->sin6_addr = in6addr_any;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *s4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    int e = errno;
    close(fd);
    return Error::FromErrno(family == AF_INET6 ? "listen udp6" : "listen udp4", e);
  }
  len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    close(fd);
    return Error::FromErrno("getsockname", e);
  }
  AddrPort ap;
  AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len, &ap);
  *fd_out = fd;
  *bound_port = ap.port();
  return Error();
}

std::unique_ptr<Bind> NewStdNetBind(StdNetBindOptions options) {
  return std::make_unique<StdNetBind>(std::move(options));
}

StdNetBind::StdNetBind(StdNetBindOptions options)
    : batch_size_(options.batch_size > 0 ? std::min(options.batch_size, IdealBatchSize) : BatchFromEnv()),
      listen_(options.listen ? std::move(options.listen) : ListenNet) {}

StdNetBind::~StdNetBind() { Close(); }

OpenResult StdNetBind::Open(uint16_t port) {
  WriterLock l(mu_);
  if (ipv4_ || ipv6_) return {{}, 0, ErrBindAlreadyOpen()};

  int fd4 = -1, fd6 = -1;
  uint16_t port4 = 0, port6 = 0;
  for (int retries = 0;; retries++) {
    Error err4 = listen_(AF_INET, port, &fd4, &port4);
    if (err4 && err4.sys_errno() != EAFNOSUPPORT) return {{}, 0, err4};
    if (err4) fd4 = -1;
    Error err6 = listen_(AF_INET6, fd4 >= 0 ? port4 : port, &fd6, &port6);
    if (err6) fd6 = -1;
    // A free IPv4 port may be taken for IPv6; with a wildcard request, try
    // another one.
    if (port == 0 && err6.sys_errno() == EADDRINUSE && retries < 100) {
      if (fd4 >= 0) close(fd4);
      fd4 = -1;
      continue;
    }
    if (err6 && err6.sys_errno() != EAFNOSUPPORT) {
      if (fd4 >= 0) close(fd4);
      return {{}, 0, err6};
    }
    break;
  }
  if (fd4 < 0 && fd6 < 0) return {{}, 0, ErrAFNoSupport()};

  OpenResult out;
  if (fd4 >= 0) {
    std::shared_ptr<Socket> s;
    if (Error err = Socket::Make(fd4, &s)) {
      if (fd6 >= 0) close(fd6);
      return {{}, 0, err};
    }
    ipv4_ = s;
    ipv4TxOffload_ = ipv4RxOffload_ = false;
    out.fns.push_back(makeReceiveFunc(std::move(s), "v4"));
  }
  if (fd6 >= 0) {
    std::shared_ptr<Socket> s;
    if (Error err = Socket::Make(fd6, &s)) {
      if (ipv4_) ipv4_->Close();
      ipv4_.reset();
      return {{}, 0, err};
    }
    ipv6_ = s;
    ipv6TxOffload_ = ipv6RxOffload_ = false;
    out.fns.push_back(makeReceiveFunc(std::move(s), "v6"));
  }
  out.port = fd4 >= 0 ? port4 : port6;
  return out;
}

ReceiveFunc StdNetBind::makeReceiveFunc(std::shared_ptr<Socket> sock, const char* name) {
  auto batch = std::make_shared<RecvBatch>();
  const int max_batch = batch_size_;
  ReceiveFunc f;
  f.name = name;
  f.fn = [sock = std::move(sock), batch, max_batch](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                                    std::span<std::shared_ptr<Endpoint>> eps) -> RecvResult {
    Socket::Use use(*sock);
    if (!use) return {0, ErrNetClosed()};
    size_t n = std::min({bufs.size(), sizes.size(), eps.size(), static_cast<size_t>(max_batch)});
    if (n == 0) return {0, Error::FromErrno("recvmsg", EINVAL)};
    for (size_t i = 0; i < n; i++) {
      batch->iovs[i] = {bufs[i].data(), bufs[i].size()};
      msghdr& h = batch->hdrs[i].msg_hdr;
      h = {};
      h.msg_name = &batch->addrs[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &batch->iovs[i];
      h.msg_iovlen = 1;
      batch->hdrs[i].msg_len = 0;
    }
    int got;
    for (;;) {
      if (n == 1) {
        ssize_t r = recvmsg(use.fd(), &batch->hdrs[0].msg_hdr, 0);
        if (r >= 0) batch->hdrs[0].msg_len = static_cast<unsigned>(r);
        got = r < 0 ? -1 : 1;
      } else {
        got = recvmmsg(use.fd(), batch->hdrs.data(), static_cast<unsigned>(n), 0, nullptr);
      }
      if (got >= 0) break;
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        int w = sock->WaitReadable();
        if (w == ECANCELED) return {0, ErrNetClosed()};
        if (w != 0) return {0, Error::FromErrno("poll", w)};
        continue;
      }
      return {0, Error::FromErrno(n == 1 ? "recvmsg" : "recvmmsg", e)};
    }
    for (int i = 0; i < got; i++) {
      sizes[i] = static_cast<int>(batch->hdrs[i].msg_len);
      if (sizes[i] == 0) continue;
      AddrPort ap;
      const msghdr& h = batch->hdrs[i].msg_hdr;
      if (AddrPort::FromSockaddr(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen, &ap)) {
        eps[i] = std::make_shared<StdNetEndpoint>(ap);
      }
    }
    return {got, Error()};
  };
  return f;
}

Error StdNetBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  const auto* se = dynamic_cast<const StdNetEndpoint*>(&ep);
  if (se == nullptr) return ErrWrongEndpointType();
  const AddrPort& ap = se->addr_port();
  std::shared_ptr<Socket> sock;
  {
    ReaderLock l(mu_);
    // IPv4-mapped IPv6 addresses go out on the IPv6 socket.
    sock = ap.addr().Is4() ? ipv4_ : ipv6_;
  }
  if (!sock) return ErrAFNoSupport();
  Socket::Use use(*sock);
  if (!use) return ErrNetClosed();

  sockaddr_storage sa;
  socklen_t salen = ap.ToSockaddr(&sa);
  if (salen == 0) return ErrAFNoSupport();
  SendBatch& b = tls_send_batch;
  size_t done = 0;
  while (done < bufs.size()) {
    size_t n = std::min(bufs.size() - done, static_cast<size_t>(batch_size_));
    for (size_t i = 0; i < n; i++) {
      const auto& buf = bufs[done + i];
      b.iovs[i] = {const_cast<uint8_t*>(buf.data()), buf.size()};
      msghdr& h = b.hdrs[i].msg_hdr;
      h = {};
      h.msg_name = &sa;
      h.msg_namelen = salen;
      h.msg_iov = &b.iovs[i];
      h.msg_iovlen = 1;
    }
    int sent;
    if (n == 1) {
      sent = sendmsg(use.fd(), &b.hdrs[0].msg_hdr, 0) < 0 ? -1 : 1;
    } else {
      sent = sendmmsg(use.fd(), b.hdrs.data(), static_cast<unsigned>(n), 0);
    }
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    int e = errno;
    if (sent == 0) e = EIO;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      int w = sock->WaitWritable();
      if (w == ECANCELED) return ErrNetClosed();
      if (w != 0) return Error::FromErrno("poll", w);
      continue;
    }
    return Error::FromErrno(n == 1 ? "sendmsg" : "sendmmsg", e);
  }
  return Error();
}

Error StdNetBind::Close() {
  WriterLock l(mu_);
  Error err1, err2;
  if (ipv4_) err1 = ipv4_->Close();
  ipv4_.reset();
  if (ipv6_) err2 = ipv6_->Close();
  ipv6_.reset();
  ipv4TxOffload_ = ipv4RxOffload_ = ipv6TxOffload_ = ipv6RxOffload_ = false;
  return err1 ? err1 : err2;
}

std::string StdNetBind::GetOffloadInfo() {
  ReaderLock l(mu_);
  return fmt::format("ipv4TxOffload: {}, ipv4RxOffload: {}\nipv6TxOffload: {}, ipv6RxOffload: {}", ipv4TxOffload_,
                     ipv4RxOffload_, ipv6TxOffload_, ipv6RxOffload_);
}

Error StdNetBind::SetMark(uint32_t mark) {
  ReaderLock l(mu_);
  int m = static_cast<int>(mark);
  for (auto [sock, fam] : {std::pair{ipv4_.get(), "IPv4"}, std::pair{ipv6_.get(), "IPv6"}}) {
    if (sock == nullptr) continue;
    Socket::Use use(*sock);
    if (!use) continue;
    if (setsockopt(use.fd(), SOL_SOCKET, SO_MARK, &m, sizeof m) != 0) {
      Error cause = Error::FromErrno("setsockopt SO_MARK", errno);
      return Wrapf(cause, "failed to set mark on {} socket: {}", fam, cause);
    }
  }
  return Error();
}

}  // namespace tervane::conn
