// RouteState: what undoing an Up needs (the family, the tunnel interface,
// the gateway to restore and the host routes added), kept in a file so that
// a process that dies with its routes in place (SIGKILL, OOM kill, power
// loss) can be cleaned up after by the next start.
//
// The file is written atomically (control/state) before Up changes a route
// and removed after Down restored them; it names the process that wrote it,
// so a start never undoes the routes of a daemon that is still running.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "control/hostexec/table.h"

namespace tervane::route {

struct RouteState {
  hostexec::Family family = hostexec::Family::kV4;
  std::string iface;                // the interface the half routes go into
  std::string gateway;              // default gateway to restore; "" for none
  std::vector<std::string> hosts;   // host routes added through the gateway
  long pid = 0;                     // the process that made the routes
  std::string boot_id;              // the boot it ran in
};

// The writer's identity: this process and this boot.
RouteState OwnedByThisProcess();

std::string EncodeRouteState(const RouteState& s);
// DecodeRouteState refuses text that is not a whole state file (a file cut
// short cannot come out of an atomic write, so it is not one of ours).
Error DecodeRouteState(std::string_view text, RouteState* out);

// OwnerAlive: the process that wrote `s` is still running (same boot, the
// pid alive and running this same program), and is not this process.
bool OwnerAlive(const RouteState& s);

}  // namespace tervane::route
