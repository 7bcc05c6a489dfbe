// Host routing while the tunnel is up: every address of the peer's family
// goes into the tunnel interface, except the peer's own endpoint, which keeps
// using the gateway that was the default before.
//
// HostRoutes keeps the saved endpoint address and gateways behind a mutex:
// Up runs from apply threads and Down from the process entry, possibly at the
// same time. Progress and failures are printed as whole lines through the
// Print function (standard output by default).
//
// With a state file (SetStateFile), what Down needs is on disk before Up
// changes a route, and the file goes after Down restored them: a process
// killed at any moment leaves either the old routes or a file that Recover,
// at the next start, uses to restore them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "control/hostexec/hostexec.h"
#include "control/hostexec/table.h"
#include "control/route/state_file.h"

namespace tervane::route {

using Print = std::function<void(std::string_view line)>;

// stripIP gives the host part of "host:port" ("[v6]:port" unbracketed); a
// text that does not split gives what stands before its first ":".
std::string stripIP(std::string_view endpoint);

// IsV6Target: the host is an IP address that is neither IPv4 nor
// IPv4-mapped IPv6. Everything else (also non-addresses) is routed as IPv4.
bool IsV6Target(std::string_view host);

class HostRoutes {
 public:
  // `runner` and `table` must outlive this object.
  HostRoutes(hostexec::Runner& runner, const hostexec::Table& table, Print print);

  // Up saves the endpoint's address and the current default gateways, then
  // replaces the default route by the two half routes into `iface`, keeping
  // a host route to the endpoint through the old gateway. A gateway that
  // cannot be found leaves the one saved before in place: after an Up the
  // default route is gone, so a second Up would otherwise forget it.
  void Up(std::string_view endpoint, std::string_view iface);
  // A later Up first takes out what the earlier one added that it will not
  // add again (the old endpoint's host route; everything when the address
  // family changes).
  //
  // Down removes what Up added and restores the saved default gateway.
  // `endpoint` is an endpoint as for Up or a bare address such as Ep().
  // Without an Up since the last Down it does nothing and prints nothing.
  void Down(std::string_view endpoint);

  // SetStateFile: where Up records what Down must undo ("" for nowhere).
  // Call before the first Up.
  void SetStateFile(std::string path);
  // Recover replays a state file left by a process that died: it removes
  // the routes that process added and restores its default gateway, then
  // removes the file. A file whose writer still runs is left alone. Prints
  // one line saying what it found. Call at start, before any Up.
  void Recover();

  // Run runs one command and prints "❌ <name> [args]: <err> (<output>)"
  // unless it succeeded or only said the route is already there or gone.
  void Run(const hostexec::Argv& argv);

  std::string Ep() const;
  std::string Gateway4() const;
  std::string Gateway6() const;

 private:
  std::string QueryGateway(hostexec::Family f);
  // Undoes what `s` records: half routes, host routes, default route.
  void Restore(const RouteState& s);
  // The state file: written before Up's changes, removed after Down's.
  // Failures are printed; the routes are changed all the same (refusing
  // would leave the tunnel without routes, not the host safer).
  void SaveState(const RouteState& s);
  void DropState();

  // Constant after construction.
  hostexec::Runner& runner_;
  const hostexec::Table& table_;
  const Print print_;

  mutable Mutex mu_;
  std::string ep_ TV_GUARDED_BY(mu_);
  bool up_ TV_GUARDED_BY(mu_) = false;  // routes added by Up, not yet removed
  std::string gateway4_ TV_GUARDED_BY(mu_);
  std::string gateway6_ TV_GUARDED_BY(mu_);
  std::string iface_ TV_GUARDED_BY(mu_);
  std::string state_file_ TV_GUARDED_BY(mu_);
};

// The process-wide routes on the real host (native table, real runner,
// standard output).
HostRoutes& Default();

// Shorthands for Default().
void Up(std::string_view endpoint, std::string_view iface);
void Down(std::string_view endpoint);
// The endpoint address saved by the last Up or Down ("" before either).
std::string Ep();

// PrintStdout writes one progress line to standard output (and the log
// file) through the process's log writer.
void PrintStdout(std::string_view line);

}  // namespace tervane::route
