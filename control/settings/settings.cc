/*
 * Reads the daemon's settings through a lookup function, checks each value and fills a Settings.
 * LoadSettings works on a local copy that starts from the defaults and assigns it to *out only at
 * the end, so the first bad variable ends the call with *out untouched. The small checkers at the
 * top do the parsing; Invalid builds messages that quote the value, which is why the two secrets
 * are reported without it. SettingDocs holds the help text for the same variables and has to be
 * kept in step by hand.
 */
#include "control/settings/settings.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <pwd.h>

#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "base/hostport.h"
#include "control/logger/logger.h"
#include "engine/conn/conn.h"
#include "engine/tun/tun.h"

namespace tervane::settings {

namespace {

// ParseUint accepts 1 to 10 decimal digits and nothing else (no sign, no
// white space), up to `max`.
bool ParseUint(const std::string& text, uint64_t max, uint64_t* out) {
  // Ten digits stay below 10^10, so the sum cannot overflow 64 bits and the limit can be checked
  // once, after the loop. Leading zeros are accepted: "0080" gives 80. On failure *out is left as
  // it was.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool IsHexChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A key is 32 bytes in padded standard Base64 (44 characters) or 64 hex
// digits, the two forms the configuration protocol reads.
bool LooksLikeKey(const std::string& v) {
  // The length alone chooses the form: 64 characters are judged as hex, and anything else must be
  // Base64.
  if (v.size() == 64) {
    for (char c : v)
      if (!IsHexChar(c)) return false;
    return true;
  }
  // 44 characters are 11 groups of 4, or 33 bytes, and the single '=' takes one off, which leaves
  // 32. The loop covers the 43 characters before it, so a second '=' is refused too.
  if (v.size() != 44 || v[43] != '=') return false;
  for (size_t i = 0; i < 43; i++)
    if (!IsBase64Char(v[i])) return false;
  return true;
}

bool HasLineBreak(const std::string& v) { return v.find_first_of("\r\n") != std::string::npos; }

// Puts the value into the message, so it must not be used for the private key or the pipe
// password.
Error Invalid(const char* name, const std::string& value, std::string_view why) {
  return Errorf("invalid {} {}: {}", name, Quote(value), why);
}

// CheckListenAddr: host:port, the host an IP address, localhost or empty.
Error CheckListenAddr(const char* name, const std::string& v) {
  std::string host;
  uint16_t port;
  if (SplitHostPortNumber(v, &host, &port)) return Invalid(name, v, "want host:port with a port 0-65535");
  in_addr a4;
  in6_addr a6;
  // inet_pton returns 1 only for a well-formed address; the parsed bytes in a4 and a6 are not
  // used. Host names other than localhost are refused without being looked up.
  if (!host.empty() && host != "localhost" && inet_pton(AF_INET, host.c_str(), &a4) != 1 &&
      inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
    return Invalid(name, v, "host must be an IP address, localhost or empty");
  }
  return Error();
}

}  // namespace

// Keeps a variable that is set but empty apart from one that is not set. LoadSettings depends on
// this: an empty value is checked, a missing one keeps the default.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Error LoadSocketDir(std::string* out, const EnvLookup& env) {
  if (auto v = env("TERVANE_SOCKET_DIR")) {
    if (v->empty()) return Invalid("TERVANE_SOCKET_DIR", *v, "want a directory");
    *out = *v;
  }
  return Error();
}

Error LoadSettings(Settings* out, const EnvLookup& env) {
  Settings s;
  // An empty value is accepted and replaces the default path, which turns the log file off.
  if (auto v = env("TERVANE_LOG_FILE")) {
    // The path is quoted in log lines: a line break would forge one.
    if (HasLineBreak(*v)) return Invalid("TERVANE_LOG_FILE", *v, "contains a line break");
    s.log_file = *v;
  }
  if (auto v = env("TERVANE_LOG_LEVEL")) {
    // The level is stored as the user wrote it, so "Error" stays "Error" and later readers must
    // not depend on its case.
    if (!logger::LevelNamed(*v)) return Invalid("TERVANE_LOG_LEVEL", *v, "want debug, info, warn or error");
    s.log_level = *v;
  }
  if (auto v = env("TERVANE_HTTP_ADDR")) {
    if (Error err = CheckListenAddr("TERVANE_HTTP_ADDR", *v)) return err;
    s.http_addr = *v;
  }
  // IFNAMSIZ counts the terminating zero byte, so a size equal to it is already one too long: with
  // 16, the longest name has 15 characters.
  if (auto v = env("TERVANE_IFNAME")) {
    // Exactly what the TUN layer takes (which also keeps separators out of
    // the control socket's path), and short enough for the kernel.
    if (v->size() >= IFNAMSIZ) return Invalid("TERVANE_IFNAME", *v, "want at most 15 characters");
    if (Error err = tun::CheckName(*v)) return Invalid("TERVANE_IFNAME", *v, err.message());
    s.ifname = *v;
  }
  if (auto v = env("TERVANE_MTU")) {
    uint64_t mtu = 0;
    // ParseUint has no lower bound, so zero is refused separately. A listen port of 0, below, is
    // allowed.
    if (!ParseUint(*v, 65535, &mtu) || mtu == 0) {
      return Invalid("TERVANE_MTU", *v, "want a number 1-65535");
    }
    s.mtu = static_cast<int>(mtu);
  }
  if (auto v = env("TERVANE_LISTEN_PORT")) {
    uint64_t port = 0;
    if (!ParseUint(*v, 65535, &port)) {
      return Invalid("TERVANE_LISTEN_PORT", *v, "want a port 0-65535");
    }
    s.listen_port = static_cast<uint16_t>(port);
  }
  if (auto v = env("TERVANE_PRIVATE_KEY")) {
    // The value goes into configuration text, so a line break would smuggle
    // in extra settings; the value itself is never put into the message.
    if (!v->empty() && !LooksLikeKey(*v)) {
      // A plain Errorf and not Invalid, so that the secret is not quoted. An empty key passes the
      // check above and equals the default, no key.
      return Errorf("invalid TERVANE_PRIVATE_KEY: want 32 bytes as Base64 or 64 hex digits");
    }
    s.private_key = *v;
  }
  if (auto v = env("TERVANE_PIPE_PASSWORD")) {
    if (HasLineBreak(*v)) return Errorf("invalid TERVANE_PIPE_PASSWORD: contains a line break");
    s.pipe_password = *v;
  }
  // Writes into the local copy, so a failure here leaves *out untouched as well.
  if (Error err = LoadSocketDir(&s.socket_dir, env)) return err;
  if (auto v = env("TERVANE_BIND_BATCH")) {
    uint64_t n = 0;
    // The limit and the number in the message come from the same constant, but the range in
    // SettingDocs is plain text and must be changed with it.
    if (!ParseUint(*v, conn::IdealBatchSize, &n) || n == 0) {
      return Invalid("TERVANE_BIND_BATCH", *v, fmt::format("want a number 1-{}", conn::IdealBatchSize));
    }
    s.bind_batch = static_cast<int>(n);
  }
  if (auto v = env("TERVANE_TUN_OFFLOAD")) {
    if (*v != "0" && *v != "1") return Invalid("TERVANE_TUN_OFFLOAD", *v, "want 0 or 1");
    s.tun_offload = *v == "1";
  }
  if (auto v = env("TERVANE_LANES")) {
    uint64_t n = 0;
    if (!ParseUint(*v, conn::kMaxLanes, &n) || n == 0) {
      return Invalid("TERVANE_LANES", *v, fmt::format("want a number 1-{}", conn::kMaxLanes));
    }
    s.lanes = static_cast<int>(n);
  }
  if (auto v = env("TERVANE_CRYPTO_HELPERS")) {
    uint64_t n = 0;
    // 0 is a valid choice here, which is why the default for "not set" is -1.
    if (!ParseUint(*v, 3, &n)) return Invalid("TERVANE_CRYPTO_HELPERS", *v, "want a number 0-3");
    s.crypto_helpers = static_cast<int>(n);
  }
  if (auto v = env("TERVANE_SOCKET_READERS")) {
    uint64_t n = 0;
    if (!ParseUint(*v, 4, &n) || n == 0) return Invalid("TERVANE_SOCKET_READERS", *v, "want a number 1-4");
    s.socket_readers = static_cast<int>(n);
  }
  if (auto v = env("TERVANE_METRICS_PEERS")) {
    if (*v != "0" && *v != "1") return Invalid("TERVANE_METRICS_PEERS", *v, "want 0 or 1");
    s.metrics_peers = *v == "1";
  }
  if (auto v = env("TERVANE_METRICS_ADDR")) {
    // Empty means no listener. It has to be let through before CheckListenAddr, which would refuse
    // it for lack of a port.
    if (!v->empty()) {
      if (Error err = CheckListenAddr("TERVANE_METRICS_ADDR", *v)) return err;
    }
    s.metrics_addr = *v;
  }
  if (auto v = env("TERVANE_STATE_DIR")) {
    // An absolute path: the daemon may be started from any directory, and
    // what it restores at start must be found again.
    if (v->empty() || (*v)[0] != '/') return Invalid("TERVANE_STATE_DIR", *v, "want an absolute directory path");
    if (HasLineBreak(*v)) return Invalid("TERVANE_STATE_DIR", *v, "contains a line break");
    s.state_dir = *v;
  }
  if (auto v = env("TERVANE_AUTOCONNECT")) {
    if (*v != "0" && *v != "1") return Invalid("TERVANE_AUTOCONNECT", *v, "want 0 or 1");
    s.autoconnect = *v == "1";
  }
  if (auto v = env("TERVANE_CONSOLE_USERS")) {
    std::vector<uid_t> uids = {0};  // root may always reconfigure its host
    size_t start = 0;
    // The bound includes size() so that the name after the last comma is read. For "nobody, root",
    // 12 characters long, start goes 0, 7, 13: the comma is at 6, the next search finds none and
    // uses 12, and 13 ends the loop. An empty value makes one pass with an empty name and leaves
    // root alone on the list.
    while (start <= v->size()) {
      size_t comma = v->find(',', start);
      if (comma == std::string::npos) comma = v->size();
      std::string name = v->substr(start, comma - start);
      start = comma + 1;
      // For a name of blanks only, find_first_not_of gives npos and everything is erased. On the
      // empty string the next line then gets npos + 1, which wraps to 0, and erases nothing.
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (name.empty()) continue;
      passwd pw;
      passwd* found = nullptr;
      char buf[4096];
      // An unknown user is reported as a return of 0 with found left null, so both conditions are
      // needed. One unknown name refuses the whole setting.
      if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        return Invalid("TERVANE_CONSOLE_USERS", *v, fmt::format("no local user named {}", name));
      }
      // Duplicates are kept, so naming root puts a second 0 into the list.
      uids.push_back(found->pw_uid);
    }
    // Assigned only when the variable is set: nullopt lets every local user in, whereas a list
    // with only 0 admits root alone.
    s.console_uids = std::move(uids);
  }
  *out = std::move(s);
  return Error();
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Its defaults repeat those in the Settings struct as text; change both together.
const std::vector<SettingDoc>& SettingDocs() {
  static const std::vector<SettingDoc> docs = {
      {"TERVANE_LOG_FILE", "logs/tervane.log", "log file, appended to; empty: none"},
      {"TERVANE_LOG_LEVEL", "debug", "debug, info, warn or error"},
      {"TERVANE_HTTP_ADDR", "127.0.0.1:8080", "address of the web console and HTTP API"},
      {"TERVANE_IFNAME", "utun9", "tunnel interface name (utun: the kernel picks utunN)"},
      {"TERVANE_MTU", "1280", "MTU of the tunnel interface"},
      {"TERVANE_LISTEN_PORT", "51822", "UDP port of the engine"},
      {"TERVANE_PRIVATE_KEY", "", "the device's private key (Base64 or hex); none built in"},
      {"TERVANE_PIPE_PASSWORD", "", "shared secret of the TLS pipe; none built in"},
      {"TERVANE_SOCKET_DIR", "/var/run/pelnor", "directory of the control socket <interface>.sock"},
      {"TERVANE_BIND_BATCH", "128", "datagrams per UDP system call, 1-128"},
      {"TERVANE_TUN_OFFLOAD", "1", "TUN segmentation offload, 0 or 1"},
      {"TERVANE_LANES", "", "TUN queues and UDP sockets per family, 1-16; unset: min(usable CPUs, 4)"},
      {"TERVANE_CRYPTO_HELPERS", "", "crypto workers per direction that poll for a peer's large batches, 0-3; unset: 1 with 4 or more usable CPUs, else 0"},
      {"TERVANE_SOCKET_READERS", "", "receive tasks per UDP socket, taking turns at receiving and opening in parallel, 1-4; unset: 2 with 4 or more usable CPUs, else 1"},
      {"TERVANE_METRICS_PEERS", "1", "per-peer series on /metrics, 0 or 1"},
      {"TERVANE_METRICS_ADDR", "", "address of a read-only listener serving only /metrics; unset: none"},
      {"TERVANE_STATE_DIR", "/var/lib/tervane", "saved console configuration and route state (absolute path)"},
      {"TERVANE_AUTOCONNECT", "0", "1: apply the saved configuration at start"},
      {"TERVANE_CONSOLE_USERS", "", "local users (comma-separated) who may use the HTTP service; root always; unset: all"},
  };
  return docs;
}

}  // namespace tervane::settings
