/*
 * Drives SetAllPhysicalDNS with the Darwin and the Linux table against stub programs instead of
 * the host's own. The tests script the listing answer, call Set, and then check the argument
 * vectors the stubs logged, the lines handed to the print callback, or both. Both tables can be
 * tested on one host because stubs exist for the programs of each.
 */
#include "control/dns/dns.h"

#include <gtest/gtest.h>

#include "control/hostexec/stub_programs.h"

namespace tervane::dns {
namespace {

using hostexec::Argv;
using hostexec::StubPrograms;

const std::vector<std::string> kServers = {"1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"};

// gtest builds a new fixture for each test, so scripted answers, logged calls and printed lines do
// not carry over.
class DnsTest : public ::testing::Test {
 protected:
  DnsTest() : stubs_({"networksetup", "ip", "resolvectl"}) {}
  Error Set(const hostexec::Table& t) {
    return SetAllPhysicalDNS(stubs_.runner(), t, kServers, [this](std::string_view l) { lines_.emplace_back(l); });
  }
  StubPrograms stubs_;
  std::vector<std::string> lines_;
};

TEST_F(DnsTest, DarwinSetsEveryEnDeviceOnly) {
  // bridge0 is skipped because only devices that begin with "en" are taken. The extra blanks
  // around the USB entry check that lines are trimmed before they are parsed.
  stubs_.Answer({"networksetup", "-listallhardwareports"},
                "\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: aa:bb:cc:dd:ee:ff\n\n"
                "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\nEthernet Address: N/A\n\n"
                "   Hardware Port: USB 10/100/1000 LAN   \n   Device: en7  \n"
                "VLAN Configurations\n===================\n");
  // Only this call fails, with exit status 4; the Wi-Fi call has no scripted answer and so exits
  // 0. Set still returns no error, as one service's failure is only printed.
  stubs_.Answer({"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "1.1.1.1", "8.8.8.8",
                 "2001:4860:4860::8888"},
                "** Error: The parameters were not valid.\n", 4);
  auto table = hostexec::NewDarwinTable();
  EXPECT_FALSE(Set(*table));
  std::vector<Argv> want = {
      {"networksetup", "-listallhardwareports"},
      {"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"},
      {"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"},
  };
  EXPECT_EQ(stubs_.Calls(), want);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "✅ Wi-Fi (en0) DNS 设置为 [1.1.1.1 8.8.8.8 2001:4860:4860::8888]\n",
                        "❌ USB 10/100/1000 LAN (en7) DNS 设置失败\n",
                    }));
}

TEST_F(DnsTest, DarwinDeviceBeforeAnyPortHasNoServiceName) {
  stubs_.Answer({"networksetup", "-listallhardwareports"}, "Device: en3\nHardware Port:Wi-Fi\nDevice: en0\n");
  auto table = hostexec::NewDarwinTable();
  EXPECT_FALSE(Set(*table));
  std::vector<Argv> calls = stubs_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The calls are the listing, en3, then en0, and item 2 of a set call is the service name. It is
  // empty for en3 because no port line came before it.
  EXPECT_EQ(calls[1][2], "");
  // Without the space after the colon the whole line is the name.
  EXPECT_EQ(calls[2][2], "Hardware Port:Wi-Fi");
}

TEST_F(DnsTest, FailedListingIsReturnedAndChangesNothing) {
  // A failed listing leaves no targets to walk, so a single call is logged and nothing is printed.
  stubs_.Answer({"networksetup", "-listallhardwareports"}, "", 1);
  auto table = hostexec::NewDarwinTable();
  Error err = Set(*table);
  EXPECT_EQ(err.message(), "failed to list hardware ports: exit status 1");
  EXPECT_EQ(stubs_.Calls().size(), 1u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DnsTest, LinuxUsesResolvectlOnPhysicalLinks) {
  // Two of the five links qualify: lo and utun9 have no link/ether, and veth1 has it but lacks a
  // matching name prefix.
  stubs_.Answer({"ip", "-o", "link", "show"},
                "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default "
                "qlen 1000\\    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
                "2: enp3s0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP\\    link/ether "
                "52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
                "3: veth1@if4: <BROADCAST,MULTICAST> mtu 1500\\    link/ether 9a:1b:2c:3d:4e:5f brd ff:ff:ff:ff:ff:ff\n"
                "4: utun9: <POINTOPOINT,MULTICAST,NOARP,UP> mtu 1280\\    link/none \n"
                "5: wlp2s0: <BROADCAST,MULTICAST> mtu 1500\\    link/ether 52:54:00:aa:bb:cc brd ff:ff:ff:ff:ff:ff\n");
  auto table = hostexec::NewLinuxTable();
  EXPECT_FALSE(Set(*table));
  std::vector<Argv> want = {
      {"ip", "-o", "link", "show"},
      {"resolvectl", "dns", "enp3s0", "1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"},
      {"resolvectl", "dns", "wlp2s0", "1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"},
  };
  EXPECT_EQ(stubs_.Calls(), want);
  EXPECT_EQ(lines_[0], "✅ enp3s0 (enp3s0) DNS 设置为 [1.1.1.1 8.8.8.8 2001:4860:4860::8888]\n");
}

TEST_F(DnsTest, LinuxWithoutResolvectlIsSkippedWithALine) {
  stubs_.Remove("resolvectl");
  auto table = hostexec::NewLinuxTable();
  // The stub directory is searched first, but the host may have the real
  // program further down the path; only run where it does not.
  if (stubs_.runner().Has("resolvectl")) GTEST_SKIP() << "resolvectl is installed on this host";
  EXPECT_FALSE(Set(*table));
  // The check only looks the program up, so not even the listing is run.
  EXPECT_TRUE(stubs_.Calls().empty());
  EXPECT_EQ(lines_, (std::vector<std::string>{"❌ resolvectl not found, DNS servers not set\n"}));
}

}  // namespace
}  // namespace tervane::dns
