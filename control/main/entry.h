// The daemon's process entry: command line, settings, logger, start-up
// checks, the HTTP control service with the tunnel manager behind it (and
// the read-only metrics listener when asked for), then a wait for SIGINT or
// SIGTERM (SIGHUP reopens the log file) and an orderly shut-down (HTTP
// server, host routes).
//
// Never returns. Exit statuses: 0 after --help, --version or an orderly
// shut-down; 2 for an unknown argument; 1 on malformed settings, without
// root privileges, or when a port or the interface cannot be had (a line
// names it; what was made is undone, the interface going with the
// process); 255 when the control socket cannot be served.
#pragma once

namespace tervane::daemon {

[[noreturn]] void DaemonMain(int argc, char** argv);

}  // namespace tervane::daemon
