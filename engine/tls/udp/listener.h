// Listener turns the UDP traffic arriving on one local port into one
// stream-like connection (udpConn) per sender, so that each sender can get a
// connection of its own to the pipe server. The first datagram of a new
// sender (or of a sender whose connection was closed) creates a udpConn that
// Accept returns; writes to a udpConn send datagrams back to that sender from
// the listener's socket.
//
// Thread-safety: all methods are thread-safe. One read loop task per listener
// receives datagrams; it is joined by Close.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

// Capacity of the accept queue and of each connection's datagram queue.
inline constexpr size_t kUdpQueueSize = 256;

// UdpAddr is a socket address with its "%v" text form ("1.2.3.4:5",
// "[::1]:5", "[fe80::1%eth0]:5").
struct UdpAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string String() const;
};

// ResolveUdpAddr parses "host:port" ("[v6]:port" for IPv6; host may be a
// name, or empty for all addresses).
std::pair<UdpAddr, Error> ResolveUdpAddr(const std::string& address);

class Listener;

// SharedFd owns a socket shared by a listener and its connections; the
// descriptor is closed when the last holder lets go, so a connection still
// writing after the listener closed can never hit a reused descriptor.
struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  const int fd;
};

// udpConn is the stream of one sender. Read returns one datagram per call,
// split over several calls when the buffer is shorter; one Read never
// returns bytes of two datagrams. Thread-safe; one reader at a time.
class udpConn final : public Conn {
 public:
  udpConn(UdpAddr peer, std::shared_ptr<SharedFd> fd, UdpAddr local);

  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> b) override;
  // Close always succeeds; a blocked Read fails with ErrClosed().
  Error Close() override;
  const UdpAddr& LocalAddr() const { return local_; }
  const UdpAddr& RemoteAddr() const { return peerAddr_; }
  // Deadlines are accepted and ignored: the datagram source has no notion of
  // them, and the relay ends through Close.
  Error SetDeadline(std::chrono::system_clock::time_point) { return Error(); }
  Error SetReadDeadline(std::chrono::system_clock::time_point) { return Error(); }
  Error SetWriteDeadline(std::chrono::system_clock::time_point) { return Error(); }

  bool IsClosed();

 private:
  friend class Listener;
  // Queue a datagram (read loop only); false once the connection is closed.
  bool Deliver(std::vector<uint8_t> datagram);

  // Constant after construction.
  const UdpAddr peerAddr_;
  const std::shared_ptr<SharedFd> fd_;  // the listener's socket, shared
  const UdpAddr local_;

  // Closed by Close: wakes a blocked Read and a read loop waiting on a full
  // queue.
  BoundedQueue<std::vector<uint8_t>> chanMsg_{kUdpQueueSize};

  Mutex closedMu_;  // lock order: Listener::natTableMu_ before this
  bool closed_ TV_GUARDED_BY(closedMu_) = false;

  // Used only by the reader: the unread rest of the last datagram.
  std::vector<uint8_t> remaining_;
  size_t remaining_pos_ = 0;
};

class Listener {
 public:
  // Listen opens a UDP socket on `address` and starts the read loop.
  // `network` must name UDP ("udp", "udp4" or "udp6").
  static std::pair<std::unique_ptr<Listener>, Error> Listen(const std::string& network,
                                                           const std::string& address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accept waits for the next new sender's connection; ErrClosed() after
  // Close.
  std::pair<std::shared_ptr<udpConn>, Error> Accept();
  // Close closes every connection and the socket and joins the read loop.
  // A second Close returns success.
  Error Close();
  const UdpAddr& Addr() const { return local_; }

 private:
  Listener(std::shared_ptr<SharedFd> fd, UdpAddr local);
  void ReadLoop();
  void acceptMsg(const UdpAddr& sender, std::vector<uint8_t> datagram);

  // Constant after construction.
  const std::shared_ptr<SharedFd> fd_;
  const UdpAddr local_;

  // Closed by Close; holds connections of new senders.
  BoundedQueue<std::shared_ptr<udpConn>> chanAccept_{kUdpQueueSize};

  // Lock order: natTableMu_ before udpConn::closedMu_. Never held while the
  // read loop waits on a full queue, so Close cannot be blocked by it.
  Mutex natTableMu_;
  std::map<std::string, std::shared_ptr<udpConn>> natTable_ TV_GUARDED_BY(natTableMu_);

  Mutex closedMu_;  // never held together with another lock
  bool closed_ TV_GUARDED_BY(closedMu_) = false;

  std::thread read_loop_;
};

}  // namespace tervane::pipe
