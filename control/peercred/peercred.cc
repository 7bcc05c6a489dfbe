/*
 * Asks the kernel over netlink which uid owns one TCP socket, named by its two addresses.
 * TcpPeerUid has Reduce bring both into the form inet_diag compares, sends one request, then walks
 * the reply until a record matches or an error ends the search. The uid is written only on
 * success, and Fd closes the netlink socket on every way out.
 */
#include "control/peercred/peercred.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tervane::peercred {

namespace {

// An address reduced to what inet_diag compares: family, port, 16 bytes.
struct Addr {
  int family = 0;
  uint16_t port = 0;  // network order
  // In network order; IPv4 fills words[0] and leaves the other three zero.
  uint32_t words[4] = {};
};

bool Reduce(const sockaddr_storage& ss, Addr* out) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    out->family = AF_INET;
    out->port = a.sin_port;
    out->words[0] = a.sin_addr.s_addr;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    out->port = a.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // A dual-stack listener sees IPv4 clients as mapped addresses; their
      // own sockets are IPv4 ones.
      out->family = AF_INET;
      std::memcpy(&out->words[0], &a.sin6_addr.s6_addr[12], 4);
    } else {
      out->family = AF_INET6;
      std::memcpy(out->words, &a.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Error TcpPeerUid(const sockaddr_storage& self, const sockaddr_storage& peer, uid_t* uid) {
  Addr local, remote;
  // The roles swap here: the socket to find is the client's, so its local address is our peer and
  // its remote address is our self. With the two exchanged, the lookup would name this process's
  // own accepted socket.
  if (!Reduce(peer, &local) || !Reduce(self, &remote) || local.family != remote.family) {
    return Error::New("peer credentials: not a TCP/IP connection");
  }
  Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return Errorf("peer credentials: netlink socket: {}", strerror(errno));
  // The kernel answers at once; the bound only guards against a kernel
  // without socket diagnostics swallowing the request.
  timeval tv{1, 0};
  (void)setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;  // one exact lookup, not a dump
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = local.port;
  msg.req.id.idiag_dport = remote.port;
  std::memcpy(msg.req.id.idiag_src, local.words, sizeof local.words);
  std::memcpy(msg.req.id.idiag_dst, remote.words, sizeof remote.words);
  // A cookie would pin one particular socket; only the addresses are known here, so both halves
  // say that none is given.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errorf("peer credentials: netlink send: {}", strerror(errno));
  }
  // Read below through nlmsghdr pointers, so it needs that type's alignment, which a plain char
  // array does not promise.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = recv(nl.get(), buf, sizeof buf, 0);
  if (n < 0) return Errorf("peer credentials: netlink receive: {}", strerror(errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<size_t>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Zero is an acknowledgement, not a failure. Real errors arrive as negative errno values,
      // hence the sign change for strerror below.
      if (e->error == 0) continue;
      return Errorf("peer credentials: no local socket for this connection: {}", strerror(-e->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The lookup is exact, but check the tuple: the answer is trusted for
      // an access decision.
      if (d->id.idiag_sport != local.port || d->id.idiag_dport != remote.port ||
          std::memcmp(d->id.idiag_src, local.words, local.family == AF_INET ? 4 : 16) != 0 ||
          std::memcmp(d->id.idiag_dst, remote.words, local.family == AF_INET ? 4 : 16) != 0) {
        continue;
      }
      *uid = d->idiag_uid;
      return Error();
    }
  }
  return Error::New("peer credentials: no local socket for this connection");
}

}  // namespace tervane::peercred
