/*
 * Turns the address in NOTIFY_SOCKET into a Unix socket address and sends the caller's text there
 * as one datagram, over a socket opened and closed within the call.
 */
#include "control/main/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tervane::daemon {

Error Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return Error();
  const size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
    return Errorf("NOTIFY_SOCKET {}: not a socket path", path);
  }
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length leaves out a terminating zero, since each counted byte belongs to an abstract name:
  // "@abc" gives the offset plus 4.
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("notify socket", errno);
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (n < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (n < 0) return Error::FromErrno(std::string("notify ") + path, e);
  return Error();
}

}  // namespace tervane::daemon
