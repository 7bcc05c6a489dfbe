#include "engine/conn/std_net_bind.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/gather.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tervane::conn {

namespace {

Error ErrAFNoSupport() { return Error::FromErrno("", EAFNOSUPPORT); }

void SetBuffer(int fd, int force_opt, int opt) {
  int size = kSocketBufferSize;
  // The forcing variant passes the system's cap when we may (CAP_NET_ADMIN);
  // otherwise the plain one gets as much as the cap allows. Failures only
  // cost throughput, so they are ignored.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

// Segmentation offload limits: the kernel takes at most this many segments
// and this many payload bytes in one UDP_SEGMENT send.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGSOBytes = 65507;

// Per-call message records for Send. Thread-local so that concurrent senders
// never share them and Send never allocates after a thread's first call.
// With segmentation offload one message carries a run of datagrams, each an
// iovec of its own.
struct SendBatch {
  std::array<mmsghdr, IdealBatchSize> hdrs;
  std::array<iovec, IdealBatchSize> iovs;
  std::array<int, IdealBatchSize> msg_datagrams;  // datagrams per message
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, IdealBatchSize> control;
};
thread_local SendBatch tls_send_batch;

// Receive-side records, one set per receive function (which is never called
// concurrently with itself), allocated at Open.
struct RecvBatch {
  std::array<mmsghdr, IdealBatchSize> hdrs;
  std::array<iovec, IdealBatchSize> iovs;
  std::array<sockaddr_storage, IdealBatchSize> addrs;
  // The endpoint of the last datagram: the next one from the same address
  // shares it, so a stream from one peer costs no allocation per datagram.
  std::shared_ptr<StdNetEndpoint> last;
  // The last receive found the queue empty (see RecvWait).
  bool drained = false;
};

// With receive offload the kernel hands over several datagrams of one
// sender glued together, their size in a UDP_GRO control message. While
// glued messages come in, each is received straight into the caller's
// buffers, cut at the datagram size of the last one, so that every datagram
// lands in a buffer of its own where it is decrypted (RecvScatter). Other
// traffic is received here in batches of messages and then copied out one
// by one, in order (FillGRO); so is a glued message of another size, or what
// does not fit the caller's buffers, which waits for the next call.
struct GROBatch {
  static constexpr int kMessages = 16;
  static constexpr size_t kMessageSize = 65535;

  std::vector<uint8_t> data = std::vector<uint8_t>(kMessages * kMessageSize);
  std::array<mmsghdr, kMessages> hdrs;
  std::array<iovec, kMessages> iovs;
  std::array<sockaddr_storage, kMessages> addrs;
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kMessages> control;
  std::array<size_t, kMessages> segment;  // datagram size in message i (0: one datagram)
  std::array<std::shared_ptr<StdNetEndpoint>, kMessages> eps;
  std::shared_ptr<StdNetEndpoint> last;
  int count = 0;   // messages held
  int next = 0;    // message being handed out
  size_t pos = 0;  // bytes of it handed out
  // Datagram size of the last glued message; 0 after anything else (then
  // the next receive takes a batch of messages).
  size_t guess = 0;
  // The last receive found the queue empty (see RecvWait).
  bool drained = false;
};

// The kernel glues at most this many datagrams into one message.
constexpr size_t kMaxGROSegments = 64;

// EndpointFor returns `last` when it already stands for `ap`, else a new
// endpoint that becomes `last`.
std::shared_ptr<StdNetEndpoint> EndpointFor(std::shared_ptr<StdNetEndpoint>& last, const AddrPort& ap) {
  if (!last || !(last->addr_port() == ap)) last = std::make_shared<StdNetEndpoint>(ap);
  return last;
}

// EnableOffload turns on UDP receive offload and checks that segmentation
// offload is available; each result says whether it is.
void EnableOffload(int fd, bool* tx, bool* rx) {
  int one = 1;
  *rx = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  int seg = 0;
  socklen_t len = sizeof seg;
  *tx = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
}

}  // namespace

Error ListenNet(int family, uint16_t port, int* fd_out, uint16_t* bound_port) {
  return ListenUDP(family, port, /*reuse_port=*/false, fd_out, bound_port);
}

Error ListenUDP(int family, uint16_t port, bool reuse_port, int* fd_out, uint16_t* bound_port) {
  *fd_out = -1;
  *bound_port = 0;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  if (reuse_port) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      int e = errno;
      close(fd);
      return Error::FromErrno("setsockopt SO_REUSEPORT", e);
    }
  }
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
    : batch_size_(options.batch_size > 0 ? std::min(options.batch_size, IdealBatchSize) : IdealBatchSize),
      lanes_(std::clamp(options.lanes > 0 ? options.lanes : DefaultLanes(), 1, kMaxLanes)),
      listen_(options.listen ? std::move(options.listen) : ListenNet) {}

StdNetBind::~StdNetBind() { (void)Close(); }  // nobody is left to hear of a failure

namespace {

// OpenLanes turns the socket `fd` on `port` (which proved the port free)
// into `lanes` sockets sharing the port (SO_REUSEPORT), among which the
// kernel spreads senders by address. The first replaces `fd`; a failure
// there is the open's failure, later ones only mean fewer lanes.
Error OpenLanes(int family, int fd, uint16_t port, int lanes, std::vector<int>* fds) {
  if (lanes <= 1) {
    fds->push_back(fd);
    return Error();
  }
  // Every member of the group must have the option before it binds: the
  // plain socket makes way. (Another program could take the port in this
  // moment; then the open fails as if it had been busy.)
  close(fd);
  for (int i = 0; i < lanes; i++) {
    int lfd = -1;
    uint16_t bound = 0;
    if (Error err = ListenUDP(family, port, /*reuse_port=*/true, &lfd, &bound)) {
      if (i == 0) return err;
      break;
    }
    fds->push_back(lfd);
  }
  return Error();
}

}  // namespace

OpenResult StdNetBind::Open(uint16_t port) {
  WriterLock l(mu_);
  if (!ipv4_.empty() || !ipv6_.empty()) return {{}, 0, ErrBindAlreadyOpen()};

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

  std::vector<int> fds4, fds6;
  if (fd4 >= 0) {
    if (Error err = OpenLanes(AF_INET, fd4, port4, lanes_, &fds4)) {
      if (fd6 >= 0) close(fd6);
      return {{}, 0, err};
    }
  }
  if (fd6 >= 0) {
    if (Error err = OpenLanes(AF_INET6, fd6, port6, lanes_, &fds6)) {
      for (int fd : fds4) close(fd);
      return {{}, 0, err};
    }
  }

  // Wrap them all first, so that a failure leaves nothing open.
  std::vector<std::shared_ptr<Socket>> socks4, socks6;
  Error wrap_err;
  for (auto [fds, socks] : {std::pair{&fds4, &socks4}, std::pair{&fds6, &socks6}}) {
    for (int fd : *fds) {
      std::shared_ptr<Socket> s;
      if (wrap_err) {
        close(fd);
      } else if (Error err = Socket::Make(fd, &s)) {
        wrap_err = err;  // Make closed fd
      } else {
        socks->push_back(std::move(s));
      }
    }
  }
  if (wrap_err) {
    for (auto* socks : {&socks4, &socks6}) {
      for (auto& s : *socks) (void)s->Close();  // the wrap error is the one to report
    }
    return {{}, 0, wrap_err};
  }

  OpenResult out;
  for (auto [socks, v4] : {std::pair{&socks4, true}, std::pair{&socks6, false}}) {
    bool tx = false, rx = false;
    for (size_t i = 0; i < socks->size(); i++) {
      Socket::Use use(*(*socks)[i]);
      bool t = false, r = false;
      if (use && batch_size_ > 1) EnableOffload(use.fd(), &t, &r);
      if (i == 0) {
        tx = t;
        rx = r;
      }
      std::string name = v4 ? "v4" : "v6";
      if (i > 0) name += "-" + std::to_string(i);
      out.fns.push_back(MakeReceiveFunc((*socks)[i], std::move(name), r));
    }
    (v4 ? ipv4TxOffload_ : ipv6TxOffload_).store(tx, std::memory_order_relaxed);
    (v4 ? ipv4RxOffload_ : ipv6RxOffload_) = rx;
  }
  ipv4_ = std::move(socks4);
  ipv6_ = std::move(socks6);
  out.port = fd4 >= 0 ? port4 : port6;
  return out;
}

namespace {

// PrepareRecv readies one receive record for a datagram into `iov`.
void PrepareRecv(mmsghdr& m, sockaddr_storage* addr, iovec* iov, std::span<uint8_t> control) {
  msghdr& h = m.msg_hdr;
  h = {};
  h.msg_name = addr;
  h.msg_namelen = sizeof(sockaddr_storage);
  h.msg_iov = iov;
  h.msg_iovlen = 1;
  h.msg_control = control.empty() ? nullptr : control.data();
  h.msg_controllen = control.size();
  m.msg_len = 0;
}

// RecvWait receives up to n messages (one recvmsg when n is 1), waiting
// while none are there; the count or the error. `drained` carries between
// calls whether the last one emptied the queue (it got fewer messages than
// it asked for): then this one waits first, rather than spend a system call
// to learn that the queue is still empty.
RecvResult RecvWait(int fd, rwcancel::CancellableFd& sock, mmsghdr* hdrs, size_t n, bool& drained) {
  if (drained) {
    drained = false;
    // The receive would fail with EAGAIN: answer it as if it had.
    Error err;
    if (!sock.RetryRead(EAGAIN, n == 1 ? "recvmsg" : "recvmmsg", ErrNetClosed(), &err)) return {0, err};
  }
  for (;;) {
    int got;
    if (n == 1) {
      ssize_t r = recvmsg(fd, &hdrs[0].msg_hdr, 0);
      if (r >= 0) hdrs[0].msg_len = static_cast<unsigned>(r);
      got = r < 0 ? -1 : 1;
    } else {
      got = recvmmsg(fd, hdrs, static_cast<unsigned>(n), 0, nullptr);
    }
    if (got >= 0) {
      drained = static_cast<size_t>(got) < n;
      return {got, Error()};
    }
    const int e = errno;
    Error err;
    if (!sock.RetryRead(e, n == 1 ? "recvmsg" : "recvmmsg", ErrNetClosed(), &err)) return {0, err};
  }
}

// RecvPlain: up to n datagrams straight into the caller's buffers.
RecvResult RecvPlain(int fd, rwcancel::CancellableFd& sock, RecvBatch& batch, size_t n,
                     std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                     std::span<std::shared_ptr<Endpoint>> eps) {
  for (size_t i = 0; i < n; i++) {
    batch.iovs[i] = {bufs[i].data(), bufs[i].size()};
    PrepareRecv(batch.hdrs[i], &batch.addrs[i], &batch.iovs[i], {});
  }
  RecvResult r = RecvWait(fd, sock, batch.hdrs.data(), n, batch.drained);
  if (r.err) return r;
  for (int i = 0; i < r.count; i++) {
    sizes[i] = static_cast<int>(batch.hdrs[i].msg_len);
    if (sizes[i] == 0) continue;
    AddrPort ap;
    const msghdr& h = batch.hdrs[i].msg_hdr;
    if (AddrPort::FromSockaddr(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen, &ap)) {
      eps[i] = EndpointFor(batch.last, ap);
    }
  }
  return r;
}

// GROSegment: the datagram size in a received message's UDP_GRO control
// message (0: none, one datagram).
size_t GROSegment(msghdr& h) {
  size_t segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<size_t>(size);
    }
  }
  return segment;
}

// FillGRO waits for and receives the next messages into g.
Error FillGRO(int fd, rwcancel::CancellableFd& sock, GROBatch& g) {
  for (int i = 0; i < GROBatch::kMessages; i++) {
    g.iovs[i] = {g.data.data() + size_t(i) * GROBatch::kMessageSize, GROBatch::kMessageSize};
    PrepareRecv(g.hdrs[i], &g.addrs[i], &g.iovs[i], g.control[i]);
  }
  RecvResult r = RecvWait(fd, sock, g.hdrs.data(), GROBatch::kMessages, g.drained);
  if (r.err) return r.err;
  const int got = r.count;
  for (int i = 0; i < got; i++) {
    msghdr& h = g.hdrs[i].msg_hdr;
    g.segment[i] = GROSegment(h);
    g.eps[i].reset();
    AddrPort ap;
    if (AddrPort::FromSockaddr(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen, &ap)) {
      g.eps[i] = EndpointFor(g.last, ap);
    }
  }
  g.count = got;
  g.next = 0;
  g.pos = 0;
  return Error();
}

// Hold keeps `len` bytes at the start of g.data as the one message to hand
// out next.
void Hold(GROBatch& g, size_t len, size_t segment, std::shared_ptr<StdNetEndpoint> ep) {
  g.iovs[0] = {g.data.data(), len};
  g.hdrs[0].msg_len = static_cast<unsigned>(len);
  g.segment[0] = segment;
  g.eps[0] = std::move(ep);
  g.count = 1;
  g.next = 0;
  g.pos = 0;
}

// RecvScatter receives one message with its datagrams at g.guess bytes
// each, into bufs[0, k) (k = what fits, at most kMaxGROSegments) and the
// rest into g.data. Returns how many datagrams landed in place; anything
// else (a message of another datagram size, or what overflowed) is held.
RecvResult RecvScatter(int fd, rwcancel::CancellableFd& sock, GROBatch& g, size_t n,
                       std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                       std::span<std::shared_ptr<Endpoint>> eps) {
  const size_t guess = g.guess;
  std::array<iovec, kMaxGROSegments + 1> iov;
  size_t k = 0;
  for (; k < n && k < kMaxGROSegments && bufs[k].size() >= guess; k++) iov[k] = {bufs[k].data(), guess};
  iov[k] = {g.data.data(), GROBatch::kMessageSize};
  PrepareRecv(g.hdrs[0], &g.addrs[0], iov.data(), g.control[0]);
  g.hdrs[0].msg_hdr.msg_iovlen = k + 1;
  RecvResult r = RecvWait(fd, sock, g.hdrs.data(), 1, g.drained);
  if (r.err) return r;
  msghdr& h = g.hdrs[0].msg_hdr;
  const size_t len = g.hdrs[0].msg_len;
  const size_t segment = GROSegment(h);
  std::shared_ptr<StdNetEndpoint> ep;
  AddrPort ap;
  if (AddrPort::FromSockaddr(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen, &ap)) {
    ep = EndpointFor(g.last, ap);
  }
  g.guess = segment > 0 && len > segment ? segment : 0;
  if (len == 0) {
    sizes[0] = 0;  // an empty datagram keeps the caller's endpoint slot
    return {1, Error()};
  }
  const size_t in_bufs = k * guess;
  const bool laid_out = segment == guess || (segment == 0 && len <= guess);
  if (!laid_out) {
    // Cut at the wrong size: put it together in g.data and hand it out from
    // there.
    GatherScattered(std::span<const iovec>(iov.data(), k), len, g.data.data());
    Hold(g, len, segment, std::move(ep));
    return {0, Error()};
  }
  size_t out = 0;
  for (; out < k && out * guess < len; out++) {
    sizes[out] = static_cast<int>(std::min(guess, len - out * guess));
    if (ep) eps[out] = ep;
  }
  if (len > in_bufs) Hold(g, len - in_bufs, segment, std::move(ep));
  return {static_cast<int>(out), Error()};
}

// RecvGRO hands out the held datagrams one per buffer, receiving more first
// when none are held. A datagram larger than its buffer is cut short, as a
// plain receive would cut it.
RecvResult RecvGRO(int fd, rwcancel::CancellableFd& sock, GROBatch& g, size_t n,
                   std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                   std::span<std::shared_ptr<Endpoint>> eps) {
  if (g.next >= g.count) {
    if (g.guess > 0) {
      g.count = 0;
      RecvResult r = RecvScatter(fd, sock, g, n, bufs, sizes, eps);
      if (r.err || r.count > 0) return r;
      // Nothing landed in place: hand out what was held.
    } else {
      if (Error err = FillGRO(fd, sock, g)) return {0, err};
      // A glued message last in the batch: the next one likely is too.
      const int last = g.count - 1;
      if (last >= 0 && g.segment[last] > 0 && g.hdrs[last].msg_len > g.segment[last]) g.guess = g.segment[last];
    }
  }
  size_t out = 0;
  while (out < n && g.next < g.count) {
    const int m = g.next;
    const size_t len = g.hdrs[m].msg_len;
    const size_t seg = g.segment[m] > 0 ? g.segment[m] : std::max<size_t>(len, 1);
    const size_t chunk = std::min(seg, len - g.pos);
    const size_t copied = std::min(chunk, bufs[out].size());
    std::memcpy(bufs[out].data(), static_cast<const uint8_t*>(g.iovs[m].iov_base) + g.pos, copied);
    sizes[out] = static_cast<int>(copied);
    // An empty datagram keeps the caller's endpoint slot, as a plain receive does.
    if (len > 0 && g.eps[m]) eps[out] = g.eps[m];
    out++;
    g.pos += chunk;
    if (g.pos >= len) {
      g.next++;
      g.pos = 0;
    }
  }
  return {static_cast<int>(out), Error()};
}

}  // namespace

ReceiveFunc StdNetBind::MakeReceiveFunc(std::shared_ptr<Socket> sock, std::string name, bool rx_offload) {
  auto batch = std::make_shared<RecvBatch>();
  auto gro = rx_offload ? std::make_shared<GROBatch>() : nullptr;
  const int max_batch = batch_size_;
  ReceiveFunc f;
  f.name = std::move(name);
  f.fn = [sock = std::move(sock), batch, gro, max_batch](std::span<const std::span<uint8_t>> bufs,
                                                         std::span<int> sizes,
                                                         std::span<std::shared_ptr<Endpoint>> eps) -> RecvResult {
    Socket::Use use(*sock);
    if (!use) return {0, ErrNetClosed()};
    size_t n = std::min({bufs.size(), sizes.size(), eps.size(), static_cast<size_t>(max_batch)});
    if (n == 0) return {0, Error::FromErrno("recvmsg", EINVAL)};
    if (gro) return RecvGRO(use.fd(), *sock, *gro, n, bufs, sizes, eps);
    return RecvPlain(use.fd(), *sock, *batch, n, bufs, sizes, eps);
  };
  return f;
}

Error StdNetBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  const auto* se = dynamic_cast<const StdNetEndpoint*>(&ep);
  if (se == nullptr) return ErrWrongEndpointType();
  const AddrPort& ap = se->addr_port();
  std::shared_ptr<Socket> sock;
  std::atomic<bool>* tx_offload;
  bool any = false;
  {
    ReaderLock l(mu_);
    // IPv4-mapped IPv6 addresses go out on the IPv6 socket.
    const std::vector<std::shared_ptr<Socket>>& socks = ap.addr().Is4() ? ipv4_ : ipv6_;
    tx_offload = ap.addr().Is4() ? &ipv4TxOffload_ : &ipv6TxOffload_;
    any = !socks.empty();
    for (const auto& s : socks) {
      if (!s->closing()) {
        sock = s;
        break;
      }
    }
  }
  if (!any) return ErrAFNoSupport();
  if (!sock) return ErrNetClosed();
  Socket::Use use(*sock);
  if (!use) return ErrNetClosed();

  sockaddr_storage sa;
  socklen_t salen = ap.ToSockaddr(&sa);
  if (salen == 0) return ErrAFNoSupport();
  if (bufs.size() > 1 && tx_offload->load(std::memory_order_relaxed)) {
    bool refused = false;
    Error err = SendSegmented(use.fd(), *sock, bufs, &sa, salen, &refused);
    if (!refused) return err;
    // Some paths (a device without checksum offload) refuse segmentation;
    // from now on this socket sends datagram by datagram.
    tx_offload->store(false, std::memory_order_relaxed);
  }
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
    const int e = sent == 0 ? EIO : errno;
    Error err;
    if (!sock->RetryWrite(e, n == 1 ? "sendmsg" : "sendmmsg", ErrNetClosed(), &err)) return err;
  }
  return Error();
}

Error StdNetBind::SendSegmented(int fd, Socket& sock, std::span<const std::span<const uint8_t>> bufs,
                                sockaddr_storage* sa, socklen_t salen, bool* refused) {
  *refused = false;
  SendBatch& b = tls_send_batch;
  size_t done = 0;      // datagrams sent
  bool any_sent = false;
  while (done < bufs.size()) {
    // Group the next datagrams into messages: a run of equal sizes, the
    // last of a run possibly shorter, within the kernel's limits.
    size_t msgs = 0, used = 0;
    for (size_t i = done; i < bufs.size() && msgs < b.hdrs.size() && used < b.iovs.size();) {
      const size_t size = bufs[i].size();
      size_t count = 0, bytes = 0;
      while (i < bufs.size() && used + count < b.iovs.size() && count < kMaxSegments &&
             bytes + bufs[i].size() <= kMaxGSOBytes && bufs[i].size() <= size && !bufs[i].empty()) {
        b.iovs[used + count] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
        bytes += bufs[i].size();
        count++;
        const bool shorter = bufs[i].size() < size;
        i++;
        if (shorter) break;  // only the last segment may be short
      }
      if (count == 0) {  // an empty datagram goes alone
        b.iovs[used] = {const_cast<uint8_t*>(bufs[i].data()), 0};
        count = 1;
        i++;
      }
      msghdr& h = b.hdrs[msgs].msg_hdr;
      h = {};
      h.msg_name = sa;
      h.msg_namelen = salen;
      h.msg_iov = &b.iovs[used];
      h.msg_iovlen = count;
      if (count > 1) {
        h.msg_control = b.control[msgs].data();
        h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      b.msg_datagrams[msgs] = static_cast<int>(count);
      used += count;
      msgs++;
    }
    int sent = sendmmsg(fd, b.hdrs.data(), static_cast<unsigned>(msgs), 0);
    if (sent > 0) {
      any_sent = true;
      for (int m = 0; m < sent; m++) done += static_cast<size_t>(b.msg_datagrams[m]);
      continue;
    }
    const int e = sent == 0 ? EIO : errno;
    Error err;
    if (sock.RetryWrite(e, "sendmmsg", ErrNetClosed(), &err)) continue;
    if (!any_sent && (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      *refused = true;
      return Error();
    }
    return err;
  }
  return Error();
}

Error StdNetBind::Close() {
  WriterLock l(mu_);
  Error first;
  for (auto* socks : {&ipv4_, &ipv6_}) {
    for (auto& s : *socks) {
      Error err = s->Close();
      if (!first) first = err;
    }
    socks->clear();
  }
  ipv4TxOffload_.store(false, std::memory_order_relaxed);
  ipv6TxOffload_.store(false, std::memory_order_relaxed);
  ipv4RxOffload_ = ipv6RxOffload_ = false;
  return first;
}

Error StdNetBind::CloseLane(int lane) {
  ReaderLock l(mu_);
  Error first;
  for (auto* socks : {&ipv4_, &ipv6_}) {
    if (lane < 0 || static_cast<size_t>(lane) >= socks->size()) continue;
    Error err = (*socks)[static_cast<size_t>(lane)]->Close();
    if (!first) first = err;
  }
  return first;
}

std::string StdNetBind::GetOffloadInfo() {
  ReaderLock l(mu_);
  return fmt::format("ipv4TxOffload: {}, ipv4RxOffload: {}\nipv6TxOffload: {}, ipv6RxOffload: {}",
                     ipv4TxOffload_.load(std::memory_order_relaxed), ipv4RxOffload_,
                     ipv6TxOffload_.load(std::memory_order_relaxed), ipv6RxOffload_);
}

Error StdNetBind::SetMark(uint32_t mark) {
  ReaderLock l(mu_);
  int m = static_cast<int>(mark);
  for (auto [socks, fam] : {std::pair{&ipv4_, "IPv4"}, std::pair{&ipv6_, "IPv6"}}) {
    for (const auto& sock : *socks) {
      Socket::Use use(*sock);
      if (!use) continue;
      if (setsockopt(use.fd(), SOL_SOCKET, SO_MARK, &m, sizeof m) != 0) {
        Error cause = Error::FromErrno("setsockopt SO_MARK", errno);
        return Wrapf(cause, "failed to set mark on {} socket: {}", fam, cause);
      }
    }
  }
  return Error();
}

}  // namespace tervane::conn
