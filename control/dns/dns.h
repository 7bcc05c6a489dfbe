// Host DNS: sets the given DNS servers on every physical network service of
// the host. Nothing is restored later. Thread-safe (no state of its own).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/hostexec/hostexec.h"
#include "control/hostexec/table.h"
#include "control/route/route.h"

namespace tervane::dns {

// SetAllPhysicalDNS lists the host's services and sets `servers` on each
// physical one, printing one "✅"/"❌" line per service. Only a failed
// listing is returned ("failed to list hardware ports: ..."); a failure on
// one service is printed and the walk goes on.
Error SetAllPhysicalDNS(hostexec::Runner& runner, const hostexec::Table& table,
                        const std::vector<std::string>& servers, const route::Print& print);

// The same on the real host, printing to standard output.
Error SetAllPhysicalDNS(const std::vector<std::string>& servers);

}  // namespace tervane::dns
