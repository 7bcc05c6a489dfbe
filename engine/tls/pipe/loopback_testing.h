// Loopback helpers shared by the pipe's tests and benchmarks: bound sockets
// and a UDP echo. Test support only; not part of the library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tervane::pipe::loopback {

// LoopbackSocket is a socket of `type` bound to 127.0.0.1 on a free port,
// with a 4 MiB receive buffer and a 10 s receive timeout so that a lost
// reply fails a test instead of hanging it.
inline int LoopbackSocket(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// UdpEcho sends every datagram back to its sender until destroyed.
// Thread-safety: its own thread does the echoing; use it from one thread.
class UdpEcho {
 public:
  UdpEcho() : fd_(LoopbackSocket(SOCK_DGRAM)) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (stop_) return;
        if (n >= 0) ::sendto(fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  int Port() { return PortOf(fd_); }
  std::string Addr() { return fmt::format("127.0.0.1:{}", Port()); }

 private:
  const int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tervane::pipe::loopback
