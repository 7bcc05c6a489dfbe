#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/ipc/ipc.h"

namespace tervane::ipc {
namespace {

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvipcXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/run/pelnor";
    path_ = dir_ + "/utun9.sock";
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  static int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::unique_ptr<UAPIListener> Serve() {
    auto [fd, err] = UAPIOpen("utun9", dir_);
    EXPECT_FALSE(err) << err.message();
    auto [l, lerr] = UAPIListen("utun9", fd, dir_);
    EXPECT_FALSE(lerr) << lerr.message();
    return std::move(l);
  }

  // A client connects and one byte goes each way through the accepted fd.
  void ExpectServes(UAPIListener* l) {
    int c = Connect(path_);
    ASSERT_GE(c, 0);
    auto [s, err] = l->Accept();
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(c, "q", 1), 1);
    char b;
    ASSERT_EQ(read(s, &b, 1), 1);
    EXPECT_EQ(b, 'q');
    close(s);
    close(c);
  }

  std::string root_, dir_, path_;
};

TEST_F(IpcTest, CreatesOwnerOnlySocketInNewDirectories) {
  mode_t before = umask(022);
  auto l = Serve();
  ASSERT_NE(l, nullptr);
  mode_t after = umask(022);
  EXPECT_EQ(after, 022u) << "umask not restored";
  umask(before);

  struct stat st;
  for (const std::string& d : {root_ + "/run", dir_}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "group/other access";
  EXPECT_EQ(l->Addr(), path_);
  ExpectServes(l.get());
  ExpectServes(l.get());
}

TEST_F(IpcTest, StaleFileIsReplacedLiveServerIsNot) {
  {
    // A socket file left behind by a process that is gone.
    ASSERT_EQ(std::system(("mkdir -p " + dir_).c_str()), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
  }
  auto l = Serve();
  ASSERT_NE(l, nullptr);
  ExpectServes(l.get());

  auto [fd, err] = UAPIOpen("utun9", dir_);
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(err.Is(ErrSocketInUse()));
  EXPECT_EQ(err.message(), "unix socket in use");
  // The running server is untouched; it saw the probe as a connection that
  // closes at once.
  auto probe = l->Accept();
  ASSERT_FALSE(probe.err);
  char b;
  EXPECT_EQ(read(probe.fd, &b, 1), 0);
  close(probe.fd);
  ExpectServes(l.get());
}

TEST_F(IpcTest, DeletingTheSocketFileEndsAccept) {
  auto l = Serve();
  ASSERT_NE(l, nullptr);
  // Other files coming and going in the directory do not matter.
  std::string other = dir_ + "/other";
  close(open(other.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(unlink(other.c_str()), 0);
  ExpectServes(l.get());

  ASSERT_EQ(unlink(path_.c_str()), 0);
  auto [fd, err] = l->Accept();
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(err.Is(ErrNotExist())) << err.message();
  EXPECT_NE(err.message().find("does not exist"), std::string::npos) << err.message();

  // Another server takes the path over; closing the old listener leaves the
  // new socket alone.
  auto next = Serve();
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(l->Close());
  ExpectServes(next.get());
}

TEST_F(IpcTest, CloseRemovesTheFile) {
  auto l = Serve();
  ASSERT_NE(l, nullptr);
  // A connection waiting in the queue when Close comes is closed, not leaked.
  int c = Connect(path_);
  ASSERT_GE(c, 0);
  EXPECT_FALSE(l->Close());
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  EXPECT_TRUE(l->Accept().err.Is(ErrListenerClosed()));
  EXPECT_FALSE(l->Close());
  close(c);
  // The name can be served again.
  auto again = Serve();
  ASSERT_NE(again, nullptr);
  ExpectServes(again.get());
}

TEST_F(IpcTest, AcceptWakesOnClose) {
  auto l = Serve();
  ASSERT_NE(l, nullptr);
  Error err;
  std::thread t([&] { err = l->Accept().err; });
  EXPECT_FALSE(l->Close());
  t.join();
  EXPECT_TRUE(err) << "Accept returned a connection after Close";
}

TEST_F(IpcTest, ListenRejectsNonListeningDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto [l, err] = UAPIListen("utun9", fds[0], dir_);
  EXPECT_EQ(l, nullptr);
  EXPECT_TRUE(err);
  close(fds[1]);
}

TEST(SocketDirectoryTest, DefaultAndPath) {
  // The environment is the daemon's settings' business, not the engine's.
  setenv("TERVANE_SOCKET_DIR", "/tmp/x", 1);
  EXPECT_EQ(SocketDirectory(), "/var/run/pelnor");
  unsetenv("TERVANE_SOCKET_DIR");
  EXPECT_EQ(SocketPath("/var/run/pelnor", "utun9"), "/var/run/pelnor/utun9.sock");
}

}  // namespace
}  // namespace tervane::ipc
