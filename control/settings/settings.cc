#include "control/settings/settings.h"

#include <arpa/inet.h>
#include <net/if.h>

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
  if (v.size() == 64) {
    for (char c : v)
      if (!IsHexChar(c)) return false;
    return true;
  }
  if (v.size() != 44 || v[43] != '=') return false;
  for (size_t i = 0; i < 43; i++)
    if (!IsBase64Char(v[i])) return false;
  return true;
}

bool HasLineBreak(const std::string& v) { return v.find_first_of("\r\n") != std::string::npos; }

Error Invalid(const char* name, const std::string& value, std::string_view why) {
  return Errorf("invalid {} {}: {}", name, Quote(value), why);
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Error LoadSettings(Settings* out, const EnvLookup& env) {
  Settings s;
  if (auto v = env("TERVANE_LOG_FILE")) {
    // The path is quoted in log lines: a line break would forge one.
    if (HasLineBreak(*v)) return Invalid("TERVANE_LOG_FILE", *v, "contains a line break");
    s.log_file = *v;
  }
  if (auto v = env("TERVANE_LOG_LEVEL")) {
    if (!logger::LevelNamed(*v)) return Invalid("TERVANE_LOG_LEVEL", *v, "want debug, info, warn or error");
    s.log_level = *v;
  }
  if (auto v = env("TERVANE_HTTP_ADDR")) {
    std::string host;
    uint16_t port;
    if (SplitHostPortNumber(*v, &host, &port)) {
      return Invalid("TERVANE_HTTP_ADDR", *v, "want host:port with a port 0-65535");
    }
    in_addr a4;
    in6_addr a6;
    if (!host.empty() && host != "localhost" && inet_pton(AF_INET, host.c_str(), &a4) != 1 &&
        inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
      return Invalid("TERVANE_HTTP_ADDR", *v, "host must be an IP address, localhost or empty");
    }
    s.http_addr = *v;
  }
  if (auto v = env("TERVANE_IFNAME")) {
    // Exactly what the TUN layer takes (which also keeps separators out of
    // the control socket's path), and short enough for the kernel.
    if (v->size() >= IFNAMSIZ) return Invalid("TERVANE_IFNAME", *v, "want at most 15 characters");
    if (Error err = tun::CheckName(*v)) return Invalid("TERVANE_IFNAME", *v, err.message());
    s.ifname = *v;
  }
  if (auto v = env("TERVANE_MTU")) {
    uint64_t mtu = 0;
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
      return Errorf("invalid TERVANE_PRIVATE_KEY: want 32 bytes as Base64 or 64 hex digits");
    }
    s.private_key = *v;
  }
  if (auto v = env("TERVANE_PIPE_PASSWORD")) {
    if (HasLineBreak(*v)) return Errorf("invalid TERVANE_PIPE_PASSWORD: contains a line break");
    s.pipe_password = *v;
  }
  if (auto v = env("TERVANE_SOCKET_DIR")) {
    if (v->empty()) return Invalid("TERVANE_SOCKET_DIR", *v, "want a directory");
    s.socket_dir = *v;
  }
  if (auto v = env("TERVANE_BIND_BATCH")) {
    uint64_t n = 0;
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
  if (auto v = env("TERVANE_METRICS_PEERS")) {
    if (*v != "0" && *v != "1") return Invalid("TERVANE_METRICS_PEERS", *v, "want 0 or 1");
    s.metrics_peers = *v == "1";
  }
  *out = std::move(s);
  return Error();
}

}  // namespace tervane::settings
