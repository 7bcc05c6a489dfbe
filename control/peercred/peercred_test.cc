// Real sockets: the owner of a loopback client is found, for root and for an
// unprivileged user (a child process that dropped to "nobody").
#include "control/peercred/peercred.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tervane::peercred {
namespace {

// A listening socket on a port the kernel chooses: IPv4 on loopback, or IPv6 on the wildcard
// address. Once constructed, addr holds the bound address, from which port() reads the number.
struct Listener {
  int fd = -1;
  sockaddr_storage addr{};
  explicit Listener(int family) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(addr);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(addr);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;  // dual stack: IPv4 clients appear mapped
      int off = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      len = sizeof a;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    // getsockname takes the buffer size in and gives the address size out, so len is reset to the
    // whole storage.
    len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { close(fd); }
  uint16_t port() const {
    return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(addr).sin_port
                                           : reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  // Accepts one connection and looks its client's owner up.
  Error AcceptAndLookUp(uid_t* uid) {
    int c = accept(fd, nullptr, nullptr);
    EXPECT_GE(c, 0);
    sockaddr_storage self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    getsockname(c, reinterpret_cast<sockaddr*>(&self), &sl);
    getpeername(c, reinterpret_cast<sockaddr*>(&peer), &pl);
    // Looked up before c is closed, while the connection is still established.
    Error err = TcpPeerUid(self, peer, uid);
    close(c);
    return err;
  }
};

int ConnectV4(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Connects as `uid` from a child process and keeps the socket open until
// the parent closes the pipe.
pid_t ConnectAs(uid_t uid, uint16_t port, int* hold) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child drops its copy of the write end; otherwise its read below would never see end of
    // file when the parent closes its own.
    close(p[1]);
    // Groups go first: after the uid is given up, the process may no longer change its gids. Exit
    // statuses 2 and 3 tell a failed drop from a failed connect.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    int fd = ConnectV4(port);
    if (fd < 0) _exit(3);
    char c;
    (void)!read(p[0], &c, 1);
    _exit(0);
  }
  close(p[0]);
  *hold = p[1];
  return pid;
}

TEST(TcpPeerUid, FindsTheOwnerOfTheClientSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 listener" : "dual-stack listener");
    Listener l(family);
    // This process (root).
    int own = ConnectV4(l.port());
    ASSERT_GE(own, 0);
    // Starts as a value the lookup must overwrite; with 0 the check for root would pass even if
    // nothing had been stored.
    uid_t uid = 12345;
    Error err = l.AcceptAndLookUp(&uid);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(uid, 0u);
    close(own);
    // Another user's process.
    int hold;
    pid_t pid = ConnectAs(nobody->pw_uid, l.port(), &hold);
    // accept blocks until the child has connected, so no other synchronisation with it is needed.
    err = l.AcceptAndLookUp(&uid);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(uid, nobody->pw_uid);
    // Closing the pipe ends the child's read and lets it exit. With waitpid first, parent and
    // child would wait for each other.
    close(hold);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Covers two ways to fail: a well-formed tuple that belongs to no socket, which the kernel has to
// answer, and a non-IP address, which Reduce turns down before a netlink socket is opened.
TEST(TcpPeerUid, NoSuchSocketIsAnError) {
  sockaddr_storage self{}, peer{};
  auto& s = reinterpret_cast<sockaddr_in&>(self);
  auto& p = reinterpret_cast<sockaddr_in&>(peer);
  s.sin_family = p.sin_family = AF_INET;
  s.sin_addr.s_addr = p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.sin_port = htons(1);
  p.sin_port = htons(2);
  uid_t uid;
  EXPECT_TRUE(TcpPeerUid(self, peer, &uid));
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_TRUE(TcpPeerUid(unix_addr, peer, &uid));
}

}  // namespace
}  // namespace tervane::peercred
