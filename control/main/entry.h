// The daemon's process entry: settings, logger, HTTP control service with the
// tunnel manager behind it, then a wait for SIGINT or SIGTERM and an orderly
// shut-down (HTTP server, host routes). Never returns: the process ends with
// status 0 after an orderly shut-down and 1 on malformed settings (the
// tunnel manager ends it with 1 or 255 on its own failures).
#pragma once

namespace tervane::daemon {

[[noreturn]] void DaemonMain();

}  // namespace tervane::daemon
