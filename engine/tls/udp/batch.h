// Batched datagram I/O for the pipe's loopback UDP sockets: recvmmsg and
// sendmmsg on non-blocking sockets with buffers of several MB, so that a
// burst from the engine is taken in one system call instead of being dropped
// by a 212 KB default buffer.
//
// Thread-safety: a RecvBatch is used by one thread at a time; the free
// functions are thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "engine/tls/udp/listener.h"

namespace tervane::pipe {

// Socket buffer size asked for the loopback sockets (both directions).
inline constexpr int kUdpSocketBuffer = 8 << 20;
// Datagrams taken or sent per system call.
inline constexpr size_t kUdpBatch = 64;

// OpenUdpSocket opens a non-blocking UDP socket with large buffers, bound to
// `local` when it is set, connected to `remote` when that is set.
std::pair<int, Error> OpenUdpSocket(const UdpAddr* local, const UdpAddr* remote);

// SetUdpBuffers asks for kUdpSocketBuffer in both directions, beyond the
// system's default maximum where the process may (root).
void SetUdpBuffers(int fd);

// RecvBatch receives up to kUdpBatch datagrams in one recvmmsg call. Its
// slots hold the largest datagram; their memory is only touched as far as
// datagrams fill it.
class RecvBatch {
 public:
  RecvBatch();
  // Recv returns the number of datagrams taken (0 when none is waiting) or
  // a negative errno. Truncated datagrams cannot happen (slots are 64 KiB).
  int Recv(int fd);
  std::span<const uint8_t> Data(size_t i) const { return {slot(i), lens_[i]}; }
  const sockaddr_storage& From(size_t i) const { return from_[i]; }
  socklen_t FromLen(size_t i) const { return from_lens_[i]; }

 private:
  static constexpr size_t kSlot = 65536;
  uint8_t* slot(size_t i) const { return buf_.get() + i * kSlot; }
  std::unique_ptr<uint8_t[]> buf_;  // default-initialised: untouched pages stay unbacked
  size_t lens_[kUdpBatch];
  sockaddr_storage from_[kUdpBatch];
  socklen_t from_lens_[kUdpBatch];
};

// SendBatch sends the datagrams with sendmmsg (to `to` when set, else on a
// connected socket) without waiting, and returns how many left. A full
// socket buffer ends the batch early; another error drops one datagram and
// the rest go on (UDP may drop). *err receives the last errno seen (0 when
// everything left).
size_t SendBatch(int fd, std::span<const std::span<const uint8_t>> datagrams, const sockaddr* to,
                 socklen_t to_len, int* err);

}  // namespace tervane::pipe
