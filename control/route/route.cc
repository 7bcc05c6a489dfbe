#include "control/route/route.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "base/format.h"
#include "base/hostport.h"
#include "base/log_sink.h"
#include "control/state/atomic_file.h"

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

std::string stripIP(std::string_view endpoint) {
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
  std::string ep = stripIP(endpoint);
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
    // table at exit is the one found at start. The state file on disk still
    // describes the previous Up, and undoing it stays right meanwhile.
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
    iface_ = std::string(iface);
    if (!gw4.empty()) gateway4_ = gw4;
    if (!gw6.empty()) gateway6_ = gw6;
    gw4 = gateway4_;
    gw6 = gateway6_;
  }
  RouteState s = OwnedByThisProcess();
  s.family = f;
  s.iface = std::string(iface);
  s.gateway = f == Family::kV4 ? gw4 : gw6;
  s.hosts.push_back(ep);
  // On disk before the first change below.
  SaveState(s);
  Run(table_.DeleteDefaultRoute(f));
  Run(table_.AddHostRoute(f, ep, s.gateway));
  for (const std::string& net : table_.HalfNets(f)) Run(table_.AddNetRoute(f, net, iface));
  print_(f == Family::kV4 ? "✅ IPv4 routes added\n" : "✅ IPv6 routes added\n");
}

void HostRoutes::Down(std::string_view endpoint) {
  // At exit Down gets the address Up saved, not an endpoint: a bare IPv6
  // address must not be cut at its first colon, or its routes would stay.
  std::string ep = IsIPAddress(endpoint) ? std::string(endpoint) : stripIP(endpoint);
  RouteState s;
  {
    MutexLock l(mu_);
    // Nothing was added: removing would only fail and restore nothing.
    if (!up_) return;
    up_ = false;
    ep_ = ep;
    s.iface = iface_;
    s.family = IsV6Target(ep) ? Family::kV6 : Family::kV4;
    s.gateway = s.family == Family::kV4 ? gateway4_ : gateway6_;
  }
  s.hosts.push_back(ep);
  Restore(s);
  DropState();
}

void HostRoutes::Restore(const RouteState& s) {
  for (const std::string& net : table_.HalfNets(s.family)) Run(table_.DeleteNetRoute(s.family, net));
  for (const std::string& host : s.hosts) Run(table_.DeleteHostRoute(s.family, host));
  if (!s.gateway.empty()) Run(table_.AddDefaultRoute(s.family, s.gateway));
  print_(s.family == Family::kV4 ? "✅ IPv4 routes removed\n" : "✅ IPv6 routes removed\n");
}

void HostRoutes::SetStateFile(std::string path) {
  MutexLock l(mu_);
  state_file_ = std::move(path);
}

void HostRoutes::SaveState(const RouteState& s) {
  std::string path;
  {
    MutexLock l(mu_);
    path = state_file_;
  }
  if (path.empty()) return;
  if (Error err = state::WriteFileAtomic(path, EncodeRouteState(s), 0600)) {
    print_(fmt::format("❌ route state not saved: {}\n", err));
  }
}

void HostRoutes::DropState() {
  std::string path;
  {
    MutexLock l(mu_);
    path = state_file_;
  }
  if (path.empty()) return;
  if (Error err = state::RemoveFile(path)) print_(fmt::format("❌ route state not removed: {}\n", err));
}

void HostRoutes::Recover() {
  std::string path;
  {
    MutexLock l(mu_);
    path = state_file_;
  }
  if (path.empty()) return;
  std::string text;
  bool found = false;
  if (Error err = state::ReadFile(path, &text, &found)) {
    print_(fmt::format("❌ route state unreadable: {}\n", err));
    return;
  }
  if (!found) return;
  RouteState s;
  if (Error err = DecodeRouteState(text, &s)) {
    // Not ours (atomic writes leave no half files): kept for a human to see.
    print_(fmt::format("❌ route state {} ignored: {}\n", path, err));
    return;
  }
  if (OwnerAlive(s)) {
    print_(fmt::format("Route state {} belongs to running process {}: left alone\n", path, s.pid));
    return;
  }
  print_(fmt::format("Restoring host routes left by process {} (interface {}, gateway {})\n", s.pid, s.iface,
                     s.gateway.empty() ? "none" : s.gateway));
  {
    MutexLock l(mu_);
    // A later Up that finds no default route (not restorable right now)
    // keeps this gateway, as after an Up of this process.
    if (s.family == Family::kV4) {
      if (gateway4_.empty()) gateway4_ = s.gateway;
    } else if (gateway6_.empty()) {
      gateway6_ = s.gateway;
    }
  }
  Restore(s);
  DropState();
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
  // Through the process's log writer: a standard output nobody reads never
  // holds up an apply or the shut-down.
  log::Progress(line);
}

HostRoutes& Default() {
  static HostRoutes* routes = new HostRoutes(hostexec::DefaultRunner(), hostexec::NativeTable(), PrintStdout);
  return *routes;
}

void Up(std::string_view endpoint, std::string_view iface) { Default().Up(endpoint, iface); }
void Down(std::string_view endpoint) { Default().Down(endpoint); }
std::string Ep() { return Default().Ep(); }

}  // namespace tervane::route
