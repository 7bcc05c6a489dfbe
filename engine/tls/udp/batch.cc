#include "engine/tls/udp/batch.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tervane::pipe {

void SetUdpBuffers(int fd) {
  const int size = kUdpSocketBuffer;
  // The FORCE variants pass rmem_max/wmem_max for a privileged process; the
  // plain ones then give what the limits allow. Either way the socket works,
  // so failures only leave the default size.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
      (void)setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);  // best effort, see above
    }
  }
}

std::pair<int, Error> OpenUdpSocket(const UdpAddr* local, const UdpAddr* remote) {
  const int family = local ? local->ss.ss_family : remote->ss.ss_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, Error::FromErrno("socket", errno)};
  SetUdpBuffers(fd);
  if (local && ::bind(fd, reinterpret_cast<const sockaddr*>(&local->ss), local->len) != 0) {
    Error e = Error::FromErrno(fmt::format("listen udp {}", local->String()), errno);
    ::close(fd);
    return {-1, e};
  }
  if (remote && ::connect(fd, reinterpret_cast<const sockaddr*>(&remote->ss), remote->len) != 0) {
    Error e = Error::FromErrno(fmt::format("dial udp {}", remote->String()), errno);
    ::close(fd);
    return {-1, e};
  }
  return {fd, Error()};
}

RecvBatch::RecvBatch() : buf_(new uint8_t[kUdpBatch * kSlot]) {}

int RecvBatch::Recv(int fd) {
  mmsghdr msgs[kUdpBatch];
  iovec iov[kUdpBatch];
  for (size_t i = 0; i < kUdpBatch; ++i) {
    iov[i] = {slot(i), kSlot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from_[i];
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs, kUdpBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  for (int i = 0; i < n; ++i) {
    lens_[i] = msgs[i].msg_len;
    from_lens_[i] = msgs[i].msg_hdr.msg_namelen;
  }
  return n;
}

size_t SendBatch(int fd, std::span<const std::span<const uint8_t>> datagrams, const sockaddr* to,
                 socklen_t to_len, int* err) {
  *err = 0;
  size_t sent = 0, skipped = 0;
  while (sent < datagrams.size()) {
    mmsghdr msgs[kUdpBatch];
    iovec iov[kUdpBatch];
    const size_t n = std::min(kUdpBatch, datagrams.size() - sent);
    for (size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[i].msg_hdr.msg_namelen = to ? to_len : 0;
    }
    int r = ::sendmmsg(fd, msgs, n, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
      // A refused or unreachable destination fails one datagram (often
      // reporting an earlier one); the rest of the batch still goes.
      ++skipped;
      ++sent;
      continue;
    }
    // A short count means the next datagram failed: the next round learns
    // why, or sends it when room appeared.
    sent += r;
  }
  return sent - skipped;
}

}  // namespace tervane::pipe
