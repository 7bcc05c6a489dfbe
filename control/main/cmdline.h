// The daemon's command line: it takes no operands, only --help and
// --version, which print and end the process without touching the host.
// Settings come from TERVANE_* environment variables; --help lists them.
#pragma once

#include <string>

namespace tervane::daemon {

// The version, as set by the build.
const char* Version();

// Usage: the help text, with every setting and its default.
std::string Usage();

enum class Command { kRun, kHelp, kVersion, kBad };
struct Parsed {
  Command command = Command::kRun;
  std::string bad;  // the argument refused (kBad)
};
Parsed ParseCommandLine(int argc, char** argv);

}  // namespace tervane::daemon
