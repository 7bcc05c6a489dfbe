/*
 * Turns a RouteState into lines of key=value text and back, and tells whether the process that
 * wrote one still runs. The text starts with a fixed header and closes with "end", which is how
 * decoding notices a file cut short. The owner test combines the boot id, the pid and the program
 * name read from /proc, since a pid alone can be reused.
 */
#include "control/route/state_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace tervane::route {

namespace {

constexpr char kHeader[] = "tervane host routes 1";

// A file that cannot be opened gives an empty string, not an error.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string BootId() { return FirstLine("/proc/sys/kernel/random/boot_id"); }

std::string Comm(long pid) { return FirstLine("/proc/" + std::to_string(pid) + "/comm"); }

}  // namespace

RouteState OwnedByThisProcess() {
  RouteState s;
  s.pid = static_cast<long>(getpid());
  s.boot_id = BootId();
  return s;
}

std::string EncodeRouteState(const RouteState& s) {
  std::string out = std::string(kHeader) + "\n";
  out += fmt::format("pid={}\nboot={}\nfamily={}\niface={}\ngateway={}\n", s.pid, s.boot_id,
                     s.family == hostexec::Family::kV6 ? 6 : 4, s.iface, s.gateway);
  for (const std::string& h : s.hosts) out += "host=" + h + "\n";
  out += "end\n";
  return out;
}

Error DecodeRouteState(std::string_view text, RouteState* out) {
  RouteState s;
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return Error::New("not a route state file");
  bool ended = false, have_family = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    // The split is at the first '=', so a value may itself contain one.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return Errorf("route state: bad line {}", Quote(line));
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "pid") {
      // Text that is no number gives 0, which OwnerAlive treats as no live owner.
      s.pid = std::atol(value.c_str());
    } else if (key == "boot") {
      s.boot_id = value;
    } else if (key == "family") {
      if (value != "4" && value != "6") return Errorf("route state: bad family {}", Quote(value));
      s.family = value == "6" ? hostexec::Family::kV6 : hostexec::Family::kV4;
      have_family = true;
    } else if (key == "iface") {
      s.iface = value;
    } else if (key == "gateway") {
      s.gateway = value;
    } else if (key == "host") {
      // Keys not known here are skipped without an error.
      if (!value.empty()) s.hosts.push_back(value);
    }
  }
  // *out is written only past this check, so a refused text leaves it unchanged.
  if (!ended || !have_family) return Error::New("route state: incomplete");
  *out = std::move(s);
  return Error();
}

bool OwnerAlive(const RouteState& s) {
  // For kill, zero and negative numbers address process groups, so they must not get that far.
  if (s.pid <= 0 || s.pid == static_cast<long>(getpid())) return false;
  if (s.boot_id != BootId()) return false;  // written before a reboot
  // Signal 0 only probes. EPERM means that the process exists but belongs to another user.
  if (kill(static_cast<pid_t>(s.pid), 0) != 0 && errno != EPERM) return false;
  // The pid may have been reused by another program since.
  return Comm(s.pid) == Comm(static_cast<long>(getpid()));
}

}  // namespace tervane::route
