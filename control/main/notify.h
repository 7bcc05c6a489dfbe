// Readiness and stopping notices for a service manager: one datagram with
// "READY=1" or "STOPPING=1" to the socket named by NOTIFY_SOCKET (a path,
// or "@name" in the abstract namespace). Without NOTIFY_SOCKET nothing is
// sent. Written by hand: the notice is one sendto(2) and does not need a
// library.
//
// Thread-safety: reentrant.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tervane::daemon {

// Notify sends `state` (e.g. "READY=1"); no error without NOTIFY_SOCKET.
Error Notify(std::string_view state);

}  // namespace tervane::daemon
