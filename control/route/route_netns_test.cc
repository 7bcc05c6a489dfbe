// The Linux table against the real kernel, in a network namespace of the
// test's own (needs root).
#include <gtest/gtest.h>
#include <unistd.h>

#include "control/hostexec/hostexec.h"
#include "control/hostexec/table.h"
#include "control/route/route.h"

namespace tervane::route {
namespace {

using hostexec::Argv;

// Runs every command inside the namespace.
class NetnsRunner : public hostexec::Runner {
 public:
  explicit NetnsRunner(std::string ns) : ns_(std::move(ns)) {}
  hostexec::Result Run(const Argv& argv, hostexec::Capture c) override {
    // Only the prefix is added, so {"ip", "-4", "route"} becomes "ip netns exec <ns_> ip -4 route"
    // and the commands under test stay as the table built them.
    Argv wrapped = {"ip", "netns", "exec", ns_};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return real_.Run(wrapped, c);
  }
  bool Has(const std::string& name) override { return real_.Has(name); }

 private:
  const std::string ns_;
  hostexec::ProcessRunner real_;
};

// Gives each test a fresh namespace with an uplink that has IPv4 and IPv6 default routes, and a
// tun device to route into. HostRoutes gets its commands run there through runner_, so the host's
// own routing table is not touched.
class RouteNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp with ns_ still empty, which tells TearDown that there is nothing
    // to delete.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = "tv-route-" + std::to_string(getpid());
    Must({"ip", "netns", "add", ns_});
    runner_ = std::make_unique<NetnsRunner>(ns_);
    for (const Argv& a : std::vector<Argv>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"},
             {"ip", "link", "set", "uplink1", "up"},
             {"ip", "link", "set", "uplink0", "up"},
             {"ip", "addr", "add", "10.200.0.2/24", "dev", "uplink0"},
             {"ip", "route", "add", "default", "via", "10.200.0.1"},
             {"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "uplink0", "nodad"},
             {"ip", "-6", "route", "add", "default", "via", "2001:db8:1::1"},
             {"ip", "tuntap", "add", "dev", "utun9", "mode", "tun"},
         }) {
      InNs(a);
    }
  }
  void TearDown() override {
    if (!ns_.empty()) hostexec::ProcessRunner().Run({"ip", "netns", "del", ns_});
  }

  void Must(const Argv& a) {
    hostexec::Result r = hostexec::ProcessRunner().Run(a);
    ASSERT_FALSE(r.err) << r.output;
  }
  void InNs(const Argv& a) {
    hostexec::Result r = runner_->Run(a, hostexec::Capture::kCombined);
    ASSERT_FALSE(r.err) << a[0] << " " << a[1] << ": " << r.output;
  }
  std::string Show(const Argv& a) { return runner_->Run(a, hostexec::Capture::kCombined).output; }

  // The object refers to the fixture's runner and table and prints into lines_, so it must not
  // outlive the test. No state file is set, so nothing is written to disk.
  HostRoutes Make() {
    return HostRoutes(*runner_, *table_, [this](std::string_view l) { lines_.emplace_back(l); });
  }

  std::string ns_;
  std::unique_ptr<NetnsRunner> runner_;
  std::unique_ptr<hostexec::Table> table_ = hostexec::NewLinuxTable();
  std::vector<std::string> lines_;
};

TEST_F(RouteNetnsTest, InterfaceAddressStepsAndTheirRepeat) {
  // The second round meets an address that is already set; a command may fail only with output
  // that AddressAlreadySet recognises.
  for (int round = 0; round < 2; round++) {
    for (const Argv& a : table_->InterfaceAddress("utun9", "10.99.0.6")) {
      hostexec::Result r = runner_->Run(a, hostexec::Capture::kCombined);
      EXPECT_TRUE(!r.err || table_->AddressAlreadySet(r.output)) << round << " " << a[1] << ": " << r.output;
    }
  }
  EXPECT_NE(Show({"ip", "-4", "addr", "show", "dev", "utun9"}).find("inet 10.99.0.6/16"), std::string::npos);
  EXPECT_NE(Show({"ip", "link", "show", "utun9"}).find(",UP"), std::string::npos);
  EXPECT_NE(Show({"ip", "-4", "route"}).find("10.99.0.0/16 dev utun9"), std::string::npos);
}

TEST_F(RouteNetnsTest, UpTwiceThenDownRestoresTheDefaultRoute) {
  // The kernel refuses routes through an interface that is down.
  InNs({"ip", "link", "set", "utun9", "up"});
  HostRoutes r = Make();
  r.Up("203.0.113.5:51820", "utun9");
  std::string routes = Show({"ip", "-4", "route"});
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  // The two halves together cover all of IPv4, while the endpoint's host route is more specific
  // and so still leaves through the uplink.
  EXPECT_NE(routes.find("0.0.0.0/1 dev utun9"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev utun9"), std::string::npos) << routes;
  EXPECT_NE(routes.find("203.0.113.5 via 10.200.0.1 dev uplink0"), std::string::npos) << routes;
  // Repeating Up only meets routes that are already there: no failure lines.
  r.Up("203.0.113.5:51820", "utun9");
  EXPECT_EQ(lines_, (std::vector<std::string>{"✅ IPv4 routes added\n", "✅ IPv4 routes added\n"}));
  // The second Up finds no default route, so its gateway query comes back empty and the address
  // saved by the first is kept. Without that, Down could not restore the default route.
  EXPECT_EQ(r.Gateway4(), "10.200.0.1");

  r.Down(r.Ep());
  routes = Show({"ip", "-4", "route"});
  EXPECT_NE(routes.find("default via 10.200.0.1 dev uplink0"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("utun9"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("203.0.113.5"), std::string::npos) << routes;
  EXPECT_EQ(lines_.back(), "✅ IPv4 routes removed\n");
  // A second Down has nothing to remove: the table stays, nothing is printed.
  r.Down(r.Ep());
  EXPECT_EQ(Show({"ip", "-4", "route"}), routes);
  // Two lines from the Ups and one from the first Down.
  EXPECT_EQ(lines_.size(), 3u) << lines_.back();
}

TEST_F(RouteNetnsTest, IPv6UpAndDown) {
  InNs({"ip", "link", "set", "utun9", "up"});
  HostRoutes r = Make();
  r.Up("[2001:db8:2::5]:51820", "utun9");
  std::string routes = Show({"ip", "-6", "route"});
  EXPECT_NE(routes.find("::/1 dev utun9"), std::string::npos) << routes;
  EXPECT_NE(routes.find("8000::/1 dev utun9"), std::string::npos) << routes;
  EXPECT_NE(routes.find("2001:db8:2::5 via 2001:db8:1::1 dev uplink0"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  // Ep() is the bare "2001:db8:2::5". Down recognises it as an address and keeps it whole; cut at
  // its first colon it would be "2001" and count as IPv4.
  r.Down(r.Ep());
  routes = Show({"ip", "-6", "route"});
  EXPECT_NE(routes.find("default via 2001:db8:1::1 dev uplink0"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("utun9"), std::string::npos) << routes;
  EXPECT_EQ(lines_, (std::vector<std::string>{"✅ IPv6 routes added\n", "✅ IPv6 routes removed\n"}));
}

}  // namespace
}  // namespace tervane::route
