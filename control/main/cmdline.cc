/*
 * Turns the daemon's arguments into one command for the caller to act on, and builds the help text
 * from the settings' own documentation, so a setting added there shows up in --help.
 */
#include "control/main/cmdline.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "control/settings/settings.h"

#ifndef TERVANE_VERSION
#define TERVANE_VERSION "unknown"
#endif

namespace tervane::daemon {

const char* Version() { return TERVANE_VERSION; }

std::string Usage() {
  std::string out =
      "Usage: tervaned [--help | --version]\n"
      "\n"
      "The Tervane VPN daemon. Runs in the foreground until SIGINT or SIGTERM;\n"
      "SIGHUP reopens the log file. Needs root (CAP_NET_ADMIN).\n"
      "\n"
      "Settings (environment variables, default in brackets):\n";
  for (const settings::SettingDoc& d : settings::SettingDocs()) {
    fmt::format_to(std::back_inserter(out), "  {:<23} {}", d.name, d.meaning);
    // A setting whose default is empty gets no brackets.
    if (d.default_value[0] != '\0') fmt::format_to(std::back_inserter(out), " [{}]", d.default_value);
    out += '\n';
  }
  out += "\nSee also: tervane show, tervane genkey, tervane pubkey.\n";
  return out;
}

Parsed ParseCommandLine(int argc, char** argv) {
  Parsed p;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      p.command = Command::kHelp;
    } else if (a == "-V" || a == "--version") {
      // Help outranks version in either order: "-h -V" and "-V -h" both give kHelp.
      if (p.command != Command::kHelp) p.command = Command::kVersion;
    } else {
      // An unknown argument, an empty one included, ends the parse at once: "--help x" gives kBad
      // with "x".
      return Parsed{Command::kBad, std::string(a)};
    }
  }
  return p;
}

}  // namespace tervane::daemon
