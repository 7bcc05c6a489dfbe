/*
 * Turns the daemon's key=value answers into the text shown to the user. ParseGet builds the view
 * from one answer, AddHandshakes then fills in times from a second one by matching public keys,
 * and FormatShow prints the result. Both parsers depend on line order: a public_key line starts a
 * peer, and what follows belongs to it until the next one.
 */
#include "control/cli/show.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

namespace tervane::cli {

namespace {

// Text that does not start with a number, or one too large for T, leaves the zero in place.
// Trailing characters are ignored, so "25x" gives 25.
template <typename T>
T Number(std::string_view v) {
  T out{};
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

// ForEachLine calls f(key, value) for each "key=value" line.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest of the text is the last line, and removing it whole ends
    // the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    f(line.substr(0, eq), line.substr(eq + 1));
  }
}

bool IsObfuscationKey(std::string_view k) {
  for (std::string_view o : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) {
    if (k == o) return true;
  }
  return false;
}

}  // namespace

InterfaceView ParseGet(std::string_view name, std::string_view get) {
  InterfaceView v;
  v.name = std::string(name);
  PeerView* peer = nullptr;
  ForEachLine(get, [&](std::string_view k, std::string_view val) {
    if (k == "public_key") {
      // The pointer always refers to the newest peer. Growing the vector may move the earlier
      // ones, but it is replaced in the same step.
      peer = &v.peers.emplace_back();
      peer->public_key = std::string(val);
      return;
    }
    // Until the first public_key, lines describe the interface, whose own key is spelt
    // _public_key.
    if (peer == nullptr) {
      if (k == "_public_key") v.public_key = std::string(val);
      else if (k == "listen_port") v.listen_port = Number<int>(val);
      else if (k == "is_tcp") v.is_tcp = val == "true";
      else if (k == "is_server") v.is_server = val == "true";
      else if (k == "server_ip_port") v.server_ip_port = std::string(val);
      else if (IsObfuscationKey(k)) v.obfuscation.emplace_back(k, val);
      return;
    }
    if (k == "endpoint") peer->endpoint = std::string(val);
    else if (k == "state") peer->state = std::string(val);
    else if (k == "allowed_ip") peer->allowed_ips.emplace_back(val);
    else if (k == "rx_bytes") peer->rx_bytes = Number<uint64_t>(val);
    else if (k == "tx_bytes") peer->tx_bytes = Number<uint64_t>(val);
    else if (k == "persistent_keepalive_interval") peer->keepalive = Number<int>(val);
  });
  return v;
}

void AddHandshakes(std::string_view show, InterfaceView* view) {
  PeerView* peer = nullptr;
  ForEachLine(show, [&](std::string_view k, std::string_view val) {
    if (k == "public_key") {
      // Resetting first keeps the times of a peer that is not in the view from being written to
      // the one before it.
      peer = nullptr;
      for (PeerView& p : view->peers) {
        if (p.public_key == val) peer = &p;
      }
    } else if (k == "last_handshake_time_sec" && peer != nullptr) {
      peer->handshake_sec = Number<int64_t>(val);
    }
  });
}

// Breaks the time into units from largest to smallest and skips those that are zero: 3725 gives "1
// hour, 2 minutes, 5 seconds" and 3605 gives "1 hour, 5 seconds". A year counts as 365 days.
std::string AgeText(int64_t seconds) {
  if (seconds <= 0) return "0 seconds";
  struct Unit {
    int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {365 * 24 * 3600, "year"}, {24 * 3600, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  std::string out;
  for (const Unit& u : kUnits) {
    const int64_t n = seconds / u.size;
    seconds %= u.size;
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{} {}{}", n, u.name, n == 1 ? "" : "s");
  }
  return out;
}

std::string BytesText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = double(bytes) / 1024;
  size_t u = 0;
  // Stops at TiB, so larger amounts just get a larger number. 1536 bytes give "1.50 KiB" and
  // 1048576 give "1.00 MiB".
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    u++;
  }
  return fmt::format("{:.2f} {}", v, kUnits[u]);
}

// Zero or empty fields count as not reported and their lines are left out, except that a peer
// without allowed addresses shows "(none)". The caller passes the current time, so the same input
// gives the same text.
std::string FormatShow(const InterfaceView& v, std::chrono::system_clock::time_point now) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view value) {
    fmt::format_to(std::back_inserter(out), "  {}: {}\n", label, value);
  };
  fmt::format_to(std::back_inserter(out), "interface: {}\n", v.name);
  if (!v.public_key.empty()) line("public key", v.public_key);
  if (v.listen_port != 0) line("listening port", std::to_string(v.listen_port));
  for (const auto& [k, val] : v.obfuscation) line(k, val);
  if (v.is_tcp) {
    line("pipe", v.is_server ? std::string("server")
                            : "client to " + (v.server_ip_port.empty() ? std::string("(no server)") : v.server_ip_port));
  }
  const int64_t now_sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const PeerView& p : v.peers) {
    fmt::format_to(std::back_inserter(out), "\npeer: {}\n", p.public_key);
    if (!p.endpoint.empty()) line("endpoint", p.endpoint);
    std::string ips;
    for (const std::string& ip : p.allowed_ips) ips += (ips.empty() ? "" : ", ") + ip;
    line("allowed ips", ips.empty() ? "(none)" : ips);
    if (!p.state.empty()) line("state", p.state);
    if (p.handshake_sec > 0) {
      // The age is zero within the same second and negative if the handshake time is ahead of now;
      // both show as "Now".
      const int64_t age = now_sec - p.handshake_sec;
      line("latest handshake", age <= 0 ? std::string("Now") : AgeText(age) + " ago");
    }
    if (p.rx_bytes != 0 || p.tx_bytes != 0) {
      line("transfer", BytesText(p.rx_bytes) + " received, " + BytesText(p.tx_bytes) + " sent");
    }
    // An interval of 25 prints as "every 25 seconds".
    if (p.keepalive != 0) line("persistent keepalive", AgeText(p.keepalive).insert(0, "every "));
  }
  return out;
}

}  // namespace tervane::cli
