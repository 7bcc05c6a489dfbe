#include "control/route/route.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "base/format.h"
#include "base/hostport.h"

namespace tervane::route {

using hostexec::Family;

namespace {

bool IsIPAddress(std::string_view host) {
  std::string h(host);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace

std::string StripIP(std::string_view endpoint) {
  HostPort hp;
  if (!SplitHostPort(endpoint, &hp)) return hp.host;
  return std::string(endpoint.substr(0, endpoint.find(':')));
}

bool IsV6Target(std::string_view host) {
  std::string h(host);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return false;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  return !IN6_IS_ADDR_V4MAPPED(&a6);
}

HostRoutes::HostRoutes(hostexec::Runner& runner, const hostexec::Table& table, Print print)
    : runner_(runner), table_(table), print_(std::move(print)) {}

void HostRoutes::Run(const hostexec::Argv& argv) {
  hostexec::Result r = runner_.Run(argv, hostexec::Capture::kCombined);
  if (!r.err || table_.RouteAnswerIgnorable(r.output)) return;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  print_(fmt::format("❌ {} {}: {} ({})\n", argv[0], FormatList(args), r.err, r.output));
}

std::string HostRoutes::QueryGateway(Family f) {
  hostexec::Result r = runner_.Run(table_.GatewayQuery(f), hostexec::Capture::kStdoutOnly);
  return table_.ParseGateway(f, r.output);
}

void HostRoutes::Up(std::string_view endpoint, std::string_view iface) {
  std::string ep = StripIP(endpoint);
  Family f = IsV6Target(ep) ? Family::kV6 : Family::kV4;
  std::string prev_ep;
  bool was_up;
  {
    MutexLock l(mu_);
    was_up = up_;
    prev_ep = ep_;
  }
  if (was_up) {
    // What the previous Up added for another endpoint goes, so that the
    // table at exit is the one found at start.
    const Family prev_f = IsV6Target(prev_ep) ? Family::kV6 : Family::kV4;
    if (prev_f != f) {
      Down(prev_ep);
    } else if (prev_ep != ep) {
      Run(table_.DeleteHostRoute(f, prev_ep));
    }
  }
  std::string gw4 = QueryGateway(Family::kV4);
  std::string gw6 = QueryGateway(Family::kV6);
  {
    MutexLock l(mu_);
    ep_ = ep;
    up_ = true;
    if (!gw4.empty()) gateway4_ = gw4;
    if (!gw6.empty()) gateway6_ = gw6;
    gw4 = gateway4_;
    gw6 = gateway6_;
  }
  Run(table_.DeleteDefaultRoute(f));
  Run(table_.AddHostRoute(f, ep, f == Family::kV4 ? gw4 : gw6));
  for (const std::string& net : table_.HalfNets(f)) Run(table_.AddNetRoute(f, net, iface));
  print_(f == Family::kV4 ? "✅ IPv4 routes added\n" : "✅ IPv6 routes added\n");
}

void HostRoutes::Down(std::string_view endpoint) {
  // At exit Down gets the address Up saved, not an endpoint: a bare IPv6
  // address must not be cut at its first colon, or its routes would stay.
  std::string ep = IsIPAddress(endpoint) ? std::string(endpoint) : StripIP(endpoint);
  std::string gw4, gw6;
  {
    MutexLock l(mu_);
    // Nothing was added: removing would only fail and restore nothing.
    if (!up_) return;
    up_ = false;
    ep_ = ep;
    gw4 = gateway4_;
    gw6 = gateway6_;
  }
  Family f = IsV6Target(ep) ? Family::kV6 : Family::kV4;
  for (const std::string& net : table_.HalfNets(f)) Run(table_.DeleteNetRoute(f, net));
  Run(table_.DeleteHostRoute(f, ep));
  const std::string& gw = f == Family::kV4 ? gw4 : gw6;
  if (!gw.empty()) Run(table_.AddDefaultRoute(f, gw));
  print_(f == Family::kV4 ? "✅ IPv4 routes removed\n" : "✅ IPv6 routes removed\n");
}

std::string HostRoutes::Ep() const {
  MutexLock l(mu_);
  return ep_;
}
std::string HostRoutes::Gateway4() const {
  MutexLock l(mu_);
  return gateway4_;
}
std::string HostRoutes::Gateway6() const {
  MutexLock l(mu_);
  return gateway6_;
}

void PrintStdout(std::string_view line) {
  std::string s(line);
  if (s.empty() || s.back() != '\n') s += '\n';
  fflush(stdout);  // keep order with stdio users of standard output
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

HostRoutes& Default() {
  static HostRoutes* routes = new HostRoutes(hostexec::DefaultRunner(), hostexec::NativeTable(), PrintStdout);
  return *routes;
}

void Up(std::string_view endpoint, std::string_view iface) { Default().Up(endpoint, iface); }
void Down(std::string_view endpoint) { Default().Down(endpoint); }
std::string Ep() { return Default().Ep(); }

}  // namespace tervane::route
