// Table: the host programs and arguments behind each host change the control
// service makes (interface address, routes, DNS), one implementation per
// platform. Callers only see steps; which program does a step, with which
// arguments, and which of its answers mean "already so" are the table's.
//
// Tables are stateless and immutable: safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/hostexec/hostexec.h"

namespace tervane::hostexec {

// Prefix length of the tunnel interface's address (addr/16).
inline constexpr int kInterfacePrefixLength = 16;

enum class Family { kV4, kV6 };

// A service whose DNS servers can be set: the macOS network service name
// and its device, or on Linux the link name twice.
struct DnsTarget {
  std::string service;
  std::string device;
};

class Table {
 public:
  virtual ~Table() = default;

  // The commands that give `iface` the address addr/16 (with addr as the
  // peer address), bring it up and route addr/16 into it, in this order.
  virtual std::vector<Argv> InterfaceAddress(std::string_view iface, std::string_view addr) const = 0;
  // True when a failed interface-address command only says the change is
  // already in place.
  virtual bool AddressAlreadySet(std::string_view output) const = 0;

  // The command whose standard output names the default gateway, and the
  // parser of that output ("" when no gateway is named).
  virtual Argv GatewayQuery(Family f) const = 0;
  virtual std::string ParseGateway(Family f, std::string_view output) const = 0;

  virtual Argv DeleteDefaultRoute(Family f) const = 0;
  virtual Argv AddDefaultRoute(Family f, std::string_view gateway) const = 0;
  virtual Argv AddHostRoute(Family f, std::string_view host, std::string_view gateway) const = 0;
  virtual Argv DeleteHostRoute(Family f, std::string_view host) const = 0;
  virtual Argv AddNetRoute(Family f, std::string_view net, std::string_view iface) const = 0;
  virtual Argv DeleteNetRoute(Family f, std::string_view net) const = 0;
  // The two halves that together cover the family's whole address space.
  virtual std::vector<std::string> HalfNets(Family f) const = 0;
  // True when a failed route command only says the route is already there
  // or already gone.
  virtual bool RouteAnswerIgnorable(std::string_view output) const = 0;

  // DNS. When DnsUnavailable gives a text, DNS cannot be set on this host
  // and the text says why (printed once by the caller).
  virtual std::string DnsUnavailable(Runner& runner) const = 0;
  virtual Argv ListDnsTargets() const = 0;
  virtual std::vector<DnsTarget> ParseDnsTargets(std::string_view output) const = 0;
  virtual Argv SetDns(const DnsTarget& t, const std::vector<std::string>& servers) const = 0;
};

// The macOS table: sudo ifconfig / ifconfig / route / networksetup.
std::unique_ptr<Table> NewDarwinTable();
// The Linux table: iproute2, and resolvectl when it is installed.
std::unique_ptr<Table> NewLinuxTable();
// The table of the platform this binary was built for.
const Table& NativeTable();

}  // namespace tervane::hostexec
