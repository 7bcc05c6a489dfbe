/*
 * Talks to the daemon over its Unix stream socket and finds which sockets there are. Ask opens a
 * connection for a single request, reads until the blank line that ends the answer, and splits the
 * status line from the key lines before it. SocketNames turns a directory listing into interface
 * names.
 */
#include "control/cli/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace tervane::cli {

namespace {

// An answer that takes longer belongs to a daemon that is stuck.
constexpr int kTimeoutSeconds = 10;

}  // namespace

Error Ask(const std::string& path, std::string_view request, std::string* body) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for the terminating zero that the cleared addr
  // supplies.
  if (path.size() >= sizeof addr.sun_path) return Errorf("{}: path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  timeval tv{kTimeoutSeconds, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The Error argument is built before close runs, so close cannot change the errno it reports.
  auto fail = [fd](Error err) {
    ::close(fd);
    return err;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::FromErrno("connect " + path, errno));
  }
  for (std::string_view rest = request; !rest.empty();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. One send may take just part of the request, hence the loop.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::FromErrno("write " + path, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string in;
  char buf[4096];
  // The answer ends with "errno=N\n\n"; key lines never are empty.
  size_t status = std::string::npos;
  while (status == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::FromErrno("read " + path, errno));
    if (n == 0) return fail(Errorf("{}: the daemon closed the connection without an answer", path));
    in.append(buf, static_cast<size_t>(n));
    if (in.size() >= 2 && in.compare(in.size() - 2, 2, "\n\n") == 0) {
      // For "a=1\nerrno=0\n\n" (13 bytes) the search starts at index 10, before the final two
      // newlines, and finds the one at 3. The status line starts at 4 and the body becomes
      // "a=1\n".
      const size_t start = in.rfind('\n', in.size() - 3);
      status = start == std::string::npos ? 0 : start + 1;
    }
  }
  ::close(fd);
  const std::string_view status_line = std::string_view(in).substr(status, in.size() - 2 - status);
  if (status_line != "errno=0") return Errorf("{}: the daemon answered {}", path, status_line);
  body->assign(in, 0, status);
  return Error();
}

Error SocketNames(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Error::New(fmt::format("cannot list {}: {}", dir, ec.message()));
  for (const auto& e : it) {
    const std::string file = e.path().filename().string();
    // The length test drops a file named just ".sock", which would give an empty name.
    if (file.size() > 5 && file.ends_with(".sock")) names->push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names->begin(), names->end());
  return Error();
}

}  // namespace tervane::cli
