// Settings: the daemon's configuration, read once at start from environment
// variables. A plain value type; not synchronised (built before any thread
// starts, read-only afterwards).
//
// The private key and the pipe password are secrets: no function here puts
// their values into a message, and callers must not log them either.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace tervane::settings {

struct Settings {
  std::string log_file = "logs/tervane.log";  // TERVANE_LOG_FILE; empty: stdout only
  std::string log_level = "debug";            // TERVANE_LOG_LEVEL
  // TERVANE_HTTP_ADDR. Loopback by default: whoever reaches the control
  // service can reroute the host, so every address is an explicit choice.
  std::string http_addr = "127.0.0.1:8080";
  std::string ifname = "utun9";               // TERVANE_IFNAME
  int mtu = 1280;                             // TERVANE_MTU
  uint16_t listen_port = 51822;               // TERVANE_LISTEN_PORT
  std::string private_key;                    // TERVANE_PRIVATE_KEY (secret, none built in)
  std::string pipe_password;                  // TERVANE_PIPE_PASSWORD (secret, none built in)
  std::string socket_dir = "/var/run/pelnor"; // TERVANE_SOCKET_DIR
  int bind_batch = 128;                       // TERVANE_BIND_BATCH, 1-128
  bool tun_offload = true;                    // TERVANE_TUN_OFFLOAD, 0 or 1
  int lanes = 0;                              // TERVANE_LANES, 1-16; 0: min(CPUs, 4)
  int crypto_helpers = -1;                    // TERVANE_CRYPTO_HELPERS, 0-3; -1: by usable CPUs
  int socket_readers = -1;                    // TERVANE_SOCKET_READERS, 1-4; -1: by usable CPUs
  bool metrics_peers = true;                  // TERVANE_METRICS_PEERS: per-peer series on /metrics
  // TERVANE_METRICS_ADDR: host:port of a second listener that serves
  // /metrics and nothing else; empty: none.
  std::string metrics_addr;
  // TERVANE_STATE_DIR: the saved configuration and the route state file.
  std::string state_dir = "/var/lib/tervane";
  bool autoconnect = false;                   // TERVANE_AUTOCONNECT: apply the saved configuration at start
  // TERVANE_CONSOLE_USERS: the local users (resolved to uids, root always
  // among them) who may use the HTTP service; nullopt: every local user.
  std::optional<std::vector<uid_t>> console_uids;
};

// One row per variable, in the order --help lists them.
struct SettingDoc {
  const char* name;
  const char* default_value;  // as the user would write it; "" for none
  const char* meaning;
};
const std::vector<SettingDoc>& SettingDocs();

// Looks a variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// LoadSettings fills *out from `env`: a variable that is not set keeps its
// default, a set one (even empty) must be well formed. The error names the
// variable; it quotes the value only for variables that are not secrets.
Error LoadSettings(Settings* out, const EnvLookup& env = ProcessEnv);

// LoadSocketDir reads TERVANE_SOCKET_DIR alone, validated as LoadSettings
// does, for the terminal command (which must not fail on the daemon's other
// settings); *out keeps its value when the variable is not set.
Error LoadSocketDir(std::string* out, const EnvLookup& env = ProcessEnv);

}  // namespace tervane::settings
