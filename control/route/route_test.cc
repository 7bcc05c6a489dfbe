/*
 * Drives HostRoutes against stub route and ip programs that record each command line and return
 * canned output, so no real route changes. Up asks for the default gateways, drops the default
 * route, then adds a host route to the endpoint and two half routes into the tunnel; Down undoes
 * this in a fixed order. The tests compare the recorded argument lists and the printed lines, for
 * the Darwin and the Linux command tables. RouteStateTest adds a state file and child processes
 * that die inside Up, then checks what Recover runs in a new HostRoutes.
 */
#include "control/route/route.h"

#include <gtest/gtest.h>

#include "control/hostexec/stub_programs.h"
#include "control/state/atomic_file.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

namespace tervane::route {
namespace {

using hostexec::Argv;
using hostexec::StubPrograms;

// The last case and the bare IPv6 one pin down the limits of the split: an address in brackets is
// taken whole only when a port follows. Otherwise the text is cut at the first colon, so
// "[2001:db8::1]" gives "[2001", opening bracket included.
TEST(stripIP, HostOfEndpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.5:51820", "203.0.113.5"},
      {"[2001:db8::1]:51820", "2001:db8::1"},
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8::1", "2001"},  // no port: text before the first colon
      {"vpn.example.com:443", "vpn.example.com"},
      {"", ""},
      {"[2001:db8::1]", "[2001"},  // brackets without port do not split
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripIP(in), want) << in;
}

TEST(IsV6Target, OnlyRealIPv6Addresses) {
  EXPECT_TRUE(IsV6Target("2001:db8::1"));
  EXPECT_FALSE(IsV6Target("203.0.113.5"));
  EXPECT_FALSE(IsV6Target("::ffff:203.0.113.5"));
  EXPECT_FALSE(IsV6Target("2001"));
  EXPECT_FALSE(IsV6Target(""));
}

// A host with recording stubs for the routing programs.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() : stubs_({"route", "ip"}) {}

  // The print callback captures this, so the returned object must not outlive the fixture. Every
  // HostRoutes made in one test shares stubs_ and lines_, which lets a test play one process after
  // another and read a single record.
  HostRoutes Make(const hostexec::Table& table) {
    return HostRoutes(stubs_.runner(), table, [this](std::string_view l) { lines_.emplace_back(l); });
  }

  StubPrograms stubs_;
  std::vector<std::string> lines_;
  std::unique_ptr<hostexec::Table> darwin_ = hostexec::NewDarwinTable();
  std::unique_ptr<hostexec::Table> linux_ = hostexec::NewLinuxTable();
};

TEST_F(RoutesTest, DarwinUpAndDownIPv4) {
  // The gateway has to be picked out of several lines of output, by its label and not by position.
  stubs_.Answer({"route", "-n", "get", "-inet", "default"},
                "   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n");
  HostRoutes r = Make(*darwin_);
  r.Up("203.0.113.5:51820", "utun9");
  EXPECT_EQ(r.Ep(), "203.0.113.5");
  EXPECT_EQ(r.Gateway4(), "192.168.1.1");
  // Down is given the bare address that Up saved, not the endpoint with its port.
  r.Down(r.Ep());
  std::vector<Argv> want = {
      {"route", "-n", "get", "-inet", "default"},
      {"route", "-n", "get", "-inet6", "default"},
      {"route", "-n", "delete", "-inet", "-net", "default"},
      {"route", "-n", "add", "-inet", "-host", "203.0.113.5", "192.168.1.1"},
      {"route", "-n", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun9"},
      {"route", "-n", "add", "-inet", "-net", "128.0.0.0/1", "-interface", "utun9"},
      {"route", "-n", "delete", "-inet", "-net", "0.0.0.0/1"},
      {"route", "-n", "delete", "-inet", "-net", "128.0.0.0/1"},
      {"route", "-n", "delete", "-inet", "-host", "203.0.113.5"},
      {"route", "-n", "add", "-inet", "default", "192.168.1.1"},
  };
  EXPECT_EQ(stubs_.Calls(), want);
  EXPECT_EQ(lines_, (std::vector<std::string>{"✅ IPv4 routes added\n", "✅ IPv4 routes removed\n"}));
}

TEST_F(RoutesTest, DarwinIPv6BranchAndGatewayWithZone) {
  // The zone is cut from the gateway in the Darwin table: fe80::1%en0 becomes fe80::1, and that
  // form is used in the add commands below.
  stubs_.Answer({"route", "-n", "get", "-inet6", "default"}, "    gateway: fe80::1%en0\n");
  HostRoutes r = Make(*darwin_);
  r.Up("[2001:db8::1]:51820", "utun9");
  EXPECT_EQ(r.Gateway6(), "fe80::1");
  // Here Down gets the full endpoint, brackets and port included, and must reach the same routes
  // as with the bare address.
  r.Down("[2001:db8::1]:51820");
  std::vector<Argv> calls = stubs_.Calls();
  // Ten calls are two gateway queries, four commands of Up and four of Down. So index 3 is the
  // host route, 5 the upper half route and 9 the restored default.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[3], (Argv{"route", "-n", "add", "-inet6", "-host", "2001:db8::1", "fe80::1"}));
  EXPECT_EQ(calls[5], (Argv{"route", "-n", "add", "-inet6", "-net", "8000::/1", "-interface", "utun9"}));
  EXPECT_EQ(calls[9], (Argv{"route", "-n", "add", "-inet6", "default", "fe80::1"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"✅ IPv6 routes added\n", "✅ IPv6 routes removed\n"}));
}

// Run judges a failed command by its output as well as its exit status: adding a route that
// exists, or deleting one that is gone, already leaves the table as wanted and prints nothing.
TEST_F(RoutesTest, RunPrintsOnlyRealFailures) {
  HostRoutes r = Make(*darwin_);
  stubs_.Answer({"route", "-n", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun9"},
                "add net 0.0.0.0: gateway utun9: File exists\n", 1, true);
  stubs_.Answer({"route", "-n", "delete", "-inet", "-net", "0.0.0.0/1"}, "not in table\n", 1, true);
  stubs_.Answer({"route", "-n", "delete", "-inet", "-host", ""}, "route: bad address: \n", 68, true);
  r.Run({"route", "-n", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun9"});
  r.Run({"route", "-n", "delete", "-inet", "-net", "0.0.0.0/1"});
  // Checked before the third command, so that the one line expected below can only come from that
  // command.
  EXPECT_TRUE(lines_.empty());
  r.Run({"route", "-n", "delete", "-inet", "-host", ""});
  // The arguments are joined with spaces, so the empty last one shows as a space before the
  // bracket. The program's output goes in unchanged, with its own newline.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "❌ route [-n delete -inet -host ]: exit status 68 (route: bad address: \n)\n"}));
}

// The saved gateway is the only record of the old default route once the first Up has deleted it.
// If an empty answer to a later query replaced it, Down could not put the default back.
TEST_F(RoutesTest, SecondUpKeepsTheGatewayFoundFirst) {
  stubs_.Answer({"route", "-n", "get", "-inet", "default"}, "    gateway: 10.0.0.1\n");
  HostRoutes r = Make(*darwin_);
  r.Up("203.0.113.5:51820", "utun9");
  // The first Up removed the default route: the query now finds none.
  stubs_.Answer({"route", "-n", "get", "-inet", "default"}, "route: writing to routing socket: not in table\n");
  r.Up("203.0.113.9:51820", "utun9");
  EXPECT_EQ(r.Gateway4(), "10.0.0.1");
  // Clearing here leaves just the commands of Down in the record; the last of them is the one that
  // restores the default route.
  stubs_.ClearCalls();
  r.Down(r.Ep());
  std::vector<Argv> calls = stubs_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (Argv{"route", "-n", "add", "-inet", "default", "10.0.0.1"}));
}

// Without this rule, a Down with nothing to undo would delete routes that this object never added,
// even when the address it is given is a valid one.
TEST_F(RoutesTest, DownWithoutUpChangesAndPrintsNothing) {
  HostRoutes r = Make(*darwin_);
  r.Down("");
  r.Down("203.0.113.5");
  EXPECT_TRUE(stubs_.Calls().empty());
  EXPECT_TRUE(lines_.empty());
  // Nor does a second Down after an Up.
  r.Up("203.0.113.5:51820", "utun9");
  r.Down(r.Ep());
  stubs_.ClearCalls();
  // The first Down used up the state, so repeating it with whatever Ep() returns must run no
  // command.
  r.Down(r.Ep());
  EXPECT_TRUE(stubs_.Calls().empty());
}

TEST_F(RoutesTest, NewEndpointTakesOutWhatTheOldOneAdded) {
  stubs_.Answer({"route", "-n", "get", "-inet", "default"}, "    gateway: 10.0.0.1\n");
  stubs_.Answer({"route", "-n", "get", "-inet6", "default"}, "    gateway: fe80::1\n");
  HostRoutes r = Make(*darwin_);
  r.Up("203.0.113.5:51820", "utun9");
  stubs_.ClearCalls();
  r.Up("203.0.113.9:51820", "utun9");
  std::vector<Argv> calls = stubs_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (Argv{"route", "-n", "delete", "-inet", "-host", "203.0.113.5"}));
  // Another family: the IPv4 routes go and the IPv4 default comes back.
  stubs_.ClearCalls();
  r.Up("[2001:db8::1]:51820", "utun9");
  calls = stubs_.Calls();
  const std::vector<Argv> undo = {
      {"route", "-n", "delete", "-inet", "-net", "0.0.0.0/1"},
      {"route", "-n", "delete", "-inet", "-net", "128.0.0.0/1"},
      {"route", "-n", "delete", "-inet", "-host", "203.0.113.9"},
      {"route", "-n", "add", "-inet", "default", "10.0.0.1"},
  };
  // Guards the iterator arithmetic below, which would run past the end if fewer than four calls
  // were recorded. Only this prefix is compared; the IPv6 commands after it are not.
  ASSERT_GE(calls.size(), undo.size());
  EXPECT_EQ(std::vector<Argv>(calls.begin(), calls.begin() + undo.size()), undo);
  EXPECT_EQ(r.Ep(), "2001:db8::1");
}

TEST_F(RoutesTest, LinuxUpAndDownIPv4) {
  stubs_.Answer({"ip", "-4", "route", "show", "default"}, "default via 10.1.0.1 dev eth0 proto dhcp metric 100\n");
  stubs_.Answer({"ip", "-6", "route", "show", "default"}, "default via fe80::1 dev eth0 proto ra metric 1024\n");
  // Already-present and already-gone routes are not failures.
  stubs_.Answer({"ip", "-4", "route", "del", "0.0.0.0/1"}, "RTNETLINK answers: No such process\n", 2, true);
  stubs_.Answer({"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "utun9"}, "RTNETLINK answers: File exists\n", 2, true);
  HostRoutes r = Make(*linux_);
  r.Up("203.0.113.5:51820", "utun9");
  EXPECT_EQ(r.Gateway6(), "fe80::1%eth0");
  r.Down(r.Ep());
  std::vector<Argv> want = {
      {"ip", "-4", "route", "show", "default"},
      {"ip", "-6", "route", "show", "default"},
      {"ip", "-4", "route", "del", "default"},
      {"ip", "-4", "route", "add", "203.0.113.5", "via", "10.1.0.1"},
      {"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "utun9"},
      {"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "utun9"},
      {"ip", "-4", "route", "del", "0.0.0.0/1"},
      {"ip", "-4", "route", "del", "128.0.0.0/1"},
      {"ip", "-4", "route", "del", "203.0.113.5"},
      {"ip", "-4", "route", "add", "default", "via", "10.1.0.1"},
  };
  EXPECT_EQ(stubs_.Calls(), want);
  EXPECT_EQ(lines_, (std::vector<std::string>{"✅ IPv4 routes added\n", "✅ IPv4 routes removed\n"}));
}

// A link-local address such as fe80::1 means something only on a given link, so the stored zone
// has to come back as "dev wlan0" in each command that names the gateway. Deleting the host route
// needs no gateway and so no link.
TEST_F(RoutesTest, LinuxIPv6UsesTheGatewaysLink) {
  stubs_.Answer({"ip", "-6", "route", "show", "default"}, "default via fe80::1 dev wlan0 proto ra metric 600 pref medium\n");
  HostRoutes r = Make(*linux_);
  r.Up("[2001:db8::1]:51820", "utun9");
  r.Down(r.Ep());
  std::vector<Argv> calls = stubs_.Calls();
  // Down with the saved bare address still takes the IPv6 branch.
  ASSERT_EQ(calls.size(), 10u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[3], (Argv{"ip", "-6", "route", "add", "2001:db8::1", "via", "fe80::1", "dev", "wlan0"}));
  EXPECT_EQ(calls[4], (Argv{"ip", "-6", "route", "add", "::/1", "dev", "utun9"}));
  EXPECT_EQ(calls[8], (Argv{"ip", "-6", "route", "del", "2001:db8::1"}));
  EXPECT_EQ(calls[9], (Argv{"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "wlan0"}));
}

// The route state file: a process that dies at any point of Up leaves
// either the old routes or a file from which the next start restores them.
class RouteStateTest : public RoutesTest {
 protected:
  RouteStateTest() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tervane-routes-XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ + "/routes-utun9";
    stubs_.Answer({"ip", "-4", "route", "show", "default"}, "default via 10.1.0.1 dev eth0\n");
  }
  ~RouteStateTest() override { std::filesystem::remove_all(dir_); }

  // Up in a child process that ends at `point` ("" for after the Up): as a
  // kill -9 would, it leaves whatever it had written.
  void UpAndDieAt(const char* point) {
    // The crash point is set in the child alone, so the parent's own writes are not cut off.
    // Leaving by _exit runs no destructors: neither HostRoutes nor the fixture can tidy up, and
    // the directory stays for the parent to examine.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      state::SetCrashPointForTest([point](std::string_view at) {
        if (at == point) _exit(0);
      });
      HostRoutes r = Make(*linux_);
      r.SetStateFile(file_);
      r.Up("203.0.113.5:51820", "utun9");
      // For a named point, getting this far means the point was never reached; status 1 then makes
      // the parent's check fail.
      _exit(std::string_view(point).empty() ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child. A zombie still answers kill(pid, 0), so OwnerAlive would take
    // the dead writer for a running one and Recover would leave its file alone.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << point;
  }

  // Plays the next start of the daemon: a new HostRoutes that knows nothing but the state file.
  // The record is cleared first, so the result holds only what Recover ran.
  std::vector<Argv> Recovered() {
    stubs_.ClearCalls();
    HostRoutes r = Make(*linux_);
    r.SetStateFile(file_);
    r.Recover();
    return stubs_.Calls();
  }

  // The same undo commands, in the same order, as Down runs for this endpoint and gateway.
  const std::vector<Argv> restore_ = {
      {"ip", "-4", "route", "del", "0.0.0.0/1"},
      {"ip", "-4", "route", "del", "128.0.0.0/1"},
      {"ip", "-4", "route", "del", "203.0.113.5"},
      {"ip", "-4", "route", "add", "default", "via", "10.1.0.1"},
  };
  std::string dir_, file_;
};

TEST_F(RouteStateTest, KilledBeforeTheFileIsInPlaceChangedNoRoute) {
  UpAndDieAt("written");
  // In "ip -4 route add ..." the verb is at index 3; the gateway queries have "show" there.
  for (const Argv& c : stubs_.Calls()) EXPECT_NE(c[3], "add") << "a route was added";
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_TRUE(Recovered().empty());
}

TEST_F(RouteStateTest, KilledAfterTheFileIsInPlaceIsRestoredAtStart) {
  // "renamed" dies as soon as the file is in place, "" after a finished Up. Recover cannot tell
  // how far Up got, so it runs the whole undo list in both cases and relies on deletes of missing
  // routes being harmless.
  for (const char* point : {"renamed", ""}) {
    UpAndDieAt(point);
    ASSERT_TRUE(std::filesystem::exists(file_)) << point;
    lines_.clear();
    EXPECT_EQ(Recovered(), restore_) << point;
    EXPECT_FALSE(std::filesystem::exists(file_)) << point;
    ASSERT_FALSE(lines_.empty());
    // rfind with position 0 is a test for a prefix; the process number that follows differs from
    // run to run.
    EXPECT_EQ(lines_[0].rfind("Restoring host routes left by process ", 0), 0u) << lines_[0];
    // Nothing left: a second start has nothing to do.
    EXPECT_TRUE(Recovered().empty());
  }
}

TEST_F(RouteStateTest, DownRemovesTheFileAndALiveOwnersFileIsLeftAlone) {
  HostRoutes r = Make(*linux_);
  r.SetStateFile(file_);
  r.Up("203.0.113.5:51820", "utun9");
  ASSERT_TRUE(std::filesystem::exists(file_));
  r.Down(r.Ep());
  EXPECT_FALSE(std::filesystem::exists(file_));

  // A file of a process of this program that still runs (a child of ours).
  pid_t child = fork();
  // The child never calls exec, so it keeps this program's name in /proc, which OwnerAlive
  // compares after it has found the pid alive.
  if (child == 0) {
    pause();
    _exit(0);
  }
  // Supplies the current boot id. The pid must then be replaced by the child's, because OwnerAlive
  // returns false for the calling process itself.
  RouteState s = OwnedByThisProcess();
  s.pid = child;
  s.iface = "utun9";
  s.gateway = "10.1.0.1";
  s.hosts = {"203.0.113.5"};
  ASSERT_FALSE(state::WriteFileAtomic(file_, EncodeRouteState(s), 0600));
  EXPECT_TRUE(Recovered().empty());
  EXPECT_TRUE(std::filesystem::exists(file_));
  // The kill alone is not enough: until waitpid reaps the child, its pid still exists and its file
  // would still count as owned.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(Recovered(), restore_);
  // A file cut short is not one of ours: left for a human, nothing run.
  ASSERT_FALSE(state::WriteFileAtomic(file_, EncodeRouteState(s).substr(0, 40), 0600));
  // The header line takes 22 of the 40 characters, so the rest holds the pid and at most the start
  // of the boot line. With no "end" line, decoding refuses it.
  EXPECT_TRUE(Recovered().empty());
}

TEST(GatewayParsing, FirstMatchingLineWins) {
  auto d = hostexec::NewDarwinTable();
  using hostexec::Family;
  // The space after the colon is optional, and the second gateway line is ignored.
  EXPECT_EQ(d->ParseGateway(Family::kV4, "gateway:10.0.0.1\ngateway: 10.0.0.2\n"), "10.0.0.1");
  EXPECT_EQ(d->ParseGateway(Family::kV4, "route: writing to routing socket: not in table\n"), "");
  EXPECT_EQ(d->ParseGateway(Family::kV6, "  gateway: fe80::1%utun0\n"), "fe80::1");
  auto l = hostexec::NewLinuxTable();
  EXPECT_EQ(l->ParseGateway(Family::kV4, ""), "");
  // A default route without "via" has no gateway to offer and is passed over, so the first match
  // is on the second line. In the case after it there is no "dev", hence no zone on the result.
  EXPECT_EQ(l->ParseGateway(Family::kV4, "default dev ppp0 scope link\ndefault via 10.9.0.1 dev eth1\n"), "10.9.0.1");
  EXPECT_EQ(l->ParseGateway(Family::kV6, "default via 2001:db8::1 proto static\n"), "2001:db8::1");
}

}  // namespace
}  // namespace tervane::route
