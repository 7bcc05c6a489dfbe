// The tunnel manager with the real TUN device, bind and control socket, in
// a network namespace of the test's own (unshared before any thread starts,
// so every thread of the process lives in it).
#include "control/wgmgr/wgmgr.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/device/device.h"
#include "gtest/gtest.h"

namespace tervane::wgmgr {
namespace {

namespace fs = std::filesystem;

// Written once before the first test runs, then only read by the fixture.
bool g_in_netns = false;

class NetnsEnvironment : public ::testing::Environment {
 public:
  // The user check comes first, so without root unshare isn't even tried and the flag stays false.
  void SetUp() override { g_in_netns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0; }
};
// Registered during static initialisation, before the tests start; googletest takes ownership of
// the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// Asks the kernel through a throwaway socket, which sees only the interfaces of the namespace it
// was made in. Gives -1 when there is no such interface, so a test can check existence and MTU in
// one call.
int InterfaceMTU(const char* name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  // Copies at most IFNAMSIZ - 1 bytes into a zeroed struct, so the name stays terminated.
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  int rc = ioctl(s, SIOCGIFMTU, &ifr);
  close(s);
  return rc == 0 ? ifr.ifr_mtu : -1;
}

// Exchange sends one operation on the control socket and reads through the
// empty line that ends the answer; "" when the socket does not answer.
std::string Exchange(const fs::path& sock, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    timeval tv{10, 0};
    // Limits each read to 10 seconds, so a server that goes silent fails the test instead of
    // hanging it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // The answer may arrive in pieces, so the end is looked for in everything gathered so far. The
    // size check comes first because size() - 2 would wrap around on a shorter string.
    while (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      // End of stream, timeout and error all stop here; what came before is returned, so a cut-off
      // answer shows up in the failure message.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// Polls up to 200 times, 50 ms apart, about 10 seconds in all, and returns at the first success.
// For state that the manager's threads change at a time of their own.
template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 200; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, with dir_ empty.
    if (!g_in_netns) GTEST_SKIP() << "needs root to create a network namespace";
    char tmpl[] = "/tmp/wgmgr_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X's in tmpl with the real name by now.
    dir_ = tmpl;
  }
  // Runs after the test body, so a manager held in a local there has already been destroyed and
  // its listener closed.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Leaves the other options at their defaults. Two matter to the tests: mtu is 1280, and require_up
// is false, so a failed Up doesn't fail the creation.
Options Opts(const std::string& ifname, const std::string& key, int port, const std::string& dir) {
  Options o;
  o.ifname = ifname;
  o.private_key = key;
  o.listen_port = port;
  o.socket_dir = dir;
  return o;
}

TEST_F(ManagerTest, CreatesInterfaceAndServesControlSocket) {
  std::unique_ptr<WireGuardManager> mgr;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and
  // below.
  ASSERT_FALSE(NewWireGuardManager(Opts("utun9", "", 51822, (dir_ / "sock").string()), &mgr));
  EXPECT_EQ(InterfaceMTU("utun9"), 1280);

  const fs::path sock = dir_ / "sock" / "utun9.sock";
  const std::string get = Exchange(sock, "get=1\n\n");
  EXPECT_NE(get.find("listen_port=51822\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("_public_key="), std::string::npos) << "no key was configured: " << get;
  // The expected ending is 10 characters long: a newline, "errno=0" and two newlines. The size
  // check keeps substr from being given a wrapped start when the answer is shorter.
  EXPECT_EQ(get.substr(get.size() >= 10 ? get.size() - 10 : 0), "\nerrno=0\n\n") << get;

  // The manager's device is the one the socket configures.
  EXPECT_EQ(Exchange(sock, "set=1\nlisten_port=0\n\n"), "errno=0\n\n");
  std::string text;
  // Reads from the device directly, past the socket, to prove that the set above reached this very
  // object.
  ASSERT_FALSE(mgr->Device()->IpcGet(&text));
  EXPECT_EQ(text.find("listen_port=51822"), std::string::npos) << text;
}

TEST_F(ManagerTest, KernelPickedNameNamesTheSocket) {
  std::unique_ptr<WireGuardManager> mgr;
  ASSERT_FALSE(NewWireGuardManager(Opts("utun", "", 51822, (dir_ / "sock").string()), &mgr));
  const std::string name = mgr->IfName();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(name.rfind("utun", 0), 0u);
  // "utun" has 4 characters, so a longer name proves that the kernel added a number.
  ASSERT_GT(name.size(), 4u);
  EXPECT_GT(InterfaceMTU(name.c_str()), 0);
  EXPECT_TRUE(fs::exists(dir_ / "sock" / (name + ".sock")));
  EXPECT_FALSE(fs::exists(dir_ / "sock" / "utun.sock"));
}

TEST_F(ManagerTest, PrivateKeyGivesPublicKeyAndIsNeverReported) {
  // X25519 test vector (RFC 7748, Alice).
  const std::string priv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  const std::string pub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  std::unique_ptr<WireGuardManager> mgr;
  ASSERT_FALSE(NewWireGuardManager(Opts("utun9", priv, 51822, (dir_ / "sock").string()), &mgr));
  const std::string get = Exchange(dir_ / "sock" / "utun9.sock", "get=1\n\n");
  // The key handed in is the private one; the engine must have derived this public key itself. The
  // keyless test above checks that the same field is absent.
  EXPECT_NE(get.find("_public_key=" + pub + "\n"), std::string::npos) << get;
  EXPECT_EQ(get.find(priv), std::string::npos);
}

TEST_F(ManagerTest, CreationFailures) {
  std::unique_ptr<WireGuardManager> mgr;
  // The TUN error comes back naming the interface, before anything else is made.
  Error err = NewWireGuardManager(Opts("tun0", "", 51822, (dir_ / "sock").string()), &mgr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot create interface tun0: Interface name must be utun[0-9]*");
  // The socket directory is made only when the control socket opens, a step this failure never
  // gets to.
  EXPECT_FALSE(fs::exists(dir_ / "sock"));

  // The base configuration is rejected: the error wraps the engine's.
  err = NewWireGuardManager(Opts("utun8", "", 70000, (dir_ / "sock").string()), &mgr);
  // 70000 is above 65535, the highest UDP port. The interface stays with the abandoned manager
  // until the process ends, so this case uses utun8, a name no other test here asks for.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to set base config: ", 0), 0u) << err.message();
  EXPECT_EQ(err.cause().FindCoded().code(), -22) << err.message();
  // The out pointer is filled only as the last step of a successful creation.
  EXPECT_EQ(mgr, nullptr);
}

TEST_F(ManagerTest, BusyPortLeavesDeviceDownButManagerServing) {
  // Holds the port on all IPv4 addresses until the end of the test, so the manager's own bind
  // finds it taken.
  int busy = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(51822);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  std::unique_ptr<WireGuardManager> mgr;
  // Succeeds despite the taken port: without require_up the device is brought up on a separate
  // task, which leaves the failure to the log.
  ASSERT_FALSE(NewWireGuardManager(Opts("utun9", "", 51822, (dir_ / "sock").string()), &mgr));
  EXPECT_TRUE(WaitFor([&] { return !mgr->Device()->isUp(); }));
  const std::string get = Exchange(dir_ / "sock" / "utun9.sock", "get=1\n\n");
  EXPECT_NE(get.find("errno=0"), std::string::npos) << get;
  close(busy);
}

TEST_F(ManagerTest, DeletedSocketEndsServiceNotEngine) {
  std::unique_ptr<WireGuardManager> mgr;
  ASSERT_FALSE(NewWireGuardManager(Opts("utun9", "", 51822, (dir_ / "sock").string()), &mgr));
  const fs::path sock = dir_ / "sock" / "utun9.sock";
  // Shows that the socket did answer, so the empty answer at the end can only come from the
  // removal.
  ASSERT_NE(Exchange(sock, "get=1\n\n"), "");
  fs::remove(sock);
  std::string text;
  // Asks the device without the socket, since the engine has to outlive its control service.
  EXPECT_TRUE(WaitFor([&] { return !mgr->Device()->IpcGet(&text) && !text.empty(); }));
  EXPECT_EQ(Exchange(sock, "get=1\n\n"), "");
}

TEST_F(ManagerTest, UnusableSocketDirectoryExits255) {
  // This style runs the binary afresh for the child instead of only forking, which matters because
  // managers in earlier tests start threads. The child then also sets up a network namespace of
  // its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /dev/null is no directory, so nothing can be made below it. The text is matched against the
  // child's standard error; the line passes through the queued logger, so it's there only because
  // the manager flushes that queue before it exits.
  EXPECT_EXIT(
      {
        std::unique_ptr<WireGuardManager> mgr;
        (void)NewWireGuardManager(Opts("utun9", "", 51822, "/dev/null/sock"), &mgr);  // exits
      },
      ::testing::ExitedWithCode(255), "Failed to listen on uapi socket: ");
}

}  // namespace
}  // namespace tervane::wgmgr
