#include "control/api/metrics.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/key_text.h"

namespace tervane::api {

namespace {

using device::Count;

// AppendLabelValue writes v escaped as the format wants: backslash, double
// quote and line feed.
void AppendLabelValue(std::string* out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': *out += "\\\\"; break;
      case '"': *out += "\\\""; break;
      case '\n': *out += "\\n"; break;
      default: *out += c;
    }
  }
}

void Family(std::string* out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(*out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <typename T>
void Sample(std::string* out, std::string_view name, T value) {
  fmt::format_to(std::back_inserter(*out), "{} {}\n", name, value);
}

struct DeviceFamily {
  Count count;
  const char* name;
  const char* help;
};

constexpr DeviceFamily kDeviceCounters[] = {
    {Count::DatagramsReceived, "tervane_datagrams_received_total", "UDP datagrams received by the engine."},
    {Count::DatagramsSent, "tervane_datagrams_sent_total", "UDP datagrams the engine handed to the network."},
    {Count::HandshakesCompleted, "tervane_handshakes_completed_total", "Handshakes that produced a session."},
    {Count::CookieRepliesSent, "tervane_cookie_replies_sent_total",
     "Cookie replies sent to handshakes refused under load."},
    {Count::JunkSent, "tervane_junk_datagrams_sent_total", "Junk datagrams sent before handshake initiations."},
};

// The label set of each peer, written once and used by every peer family.
std::vector<std::string> PeerLabels(const std::vector<device::PeerSample>& peers) {
  std::vector<std::string> labels;
  labels.reserve(peers.size());
  for (const device::PeerSample& p : peers) {
    std::string& l = labels.emplace_back();
    l += "{public_key=\"";
    AppendLabelValue(&l, keyToBase64(p.publicKey.b));
    if (!p.endpoint.empty()) {
      l += "\",endpoint=\"";
      AppendLabelValue(&l, p.endpoint);
    }
    l += "\"}";
  }
  return labels;
}

void WritePeers(const device::DeviceSample& dev, std::string* out) {
  const std::vector<device::PeerSample>& peers = dev.peers;
  const std::vector<std::string> labels = PeerLabels(peers);
  auto family = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    Family(out, name, type, help);
    for (size_t i = 0; i < peers.size(); i++) {
      value(peers[i], [&](auto v) { fmt::format_to(std::back_inserter(*out), "{}{} {}\n", name, labels[i], v); });
    }
  };
  family("tervane_peer_sent_bytes_total", "counter", "Bytes sent to the peer, junk and handshakes included.",
         [](const device::PeerSample& p, auto emit) { emit(p.txBytes); });
  family("tervane_peer_received_bytes_total", "counter", "Bytes received from the peer and accepted.",
         [](const device::PeerSample& p, auto emit) { emit(p.rxBytes); });
  family("tervane_peer_handshake_attempts", "gauge", "Handshake retransmissions since the last completed handshake.",
         [](const device::PeerSample& p, auto emit) { emit(p.handshakeAttempts); });
  family("tervane_peer_state", "gauge", "Connection state: 0 disconnected, 1 connecting, 2 connected.",
         [](const device::PeerSample& p, auto emit) { emit(p.state); });
  family("tervane_peer_last_handshake_age_seconds", "gauge",
         "Seconds since the last completed handshake (absent before the first).",
         [](const device::PeerSample& p, auto emit) {
           if (p.lastHandshakeAgeSeconds >= 0) emit(p.lastHandshakeAgeSeconds);
         });
}

}  // namespace

ProcessSample ReadProcessSample() {
  ProcessSample s;
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. Field 3 (state) is the first after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  // utime 14, stime 15, num_threads 20, rss 24 (in pages).
  if (fields.size() < 22) return s;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  s.cpuSeconds = double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(ticks > 0 ? ticks : 100);
  s.threads = std::stoull(fields[17]);
  s.residentBytes = std::stoull(fields[21]) * uint64_t(page > 0 ? page : 4096);
  s.ok = true;
  return s;
}

void WriteExposition(const device::DeviceSample& dev, const ProcessSample& proc, std::string* out) {
  out->reserve(out->size() + 4096 + dev.peers.size() * 750);
  for (const DeviceFamily& f : kDeviceCounters) {
    Family(out, f.name, "counter", f.help);
    Sample(out, f.name, dev.counts[size_t(f.count)]);
  }
  Family(out, "tervane_dropped_packets_total", "counter", "Datagrams and packets dropped, by cause.");
  for (size_t c = size_t(device::kFirstDrop); c < device::kCountKinds; c++) {
    fmt::format_to(std::back_inserter(*out), "tervane_dropped_packets_total{{cause=\"{}\"}} {}\n",
                   device::DropCauseName(Count(c)), dev.counts[c]);
  }
  Family(out, "tervane_under_load", "gauge", "1 while the engine protects itself against a handshake flood.");
  Sample(out, "tervane_under_load", dev.underLoad ? 1 : 0);
  Family(out, "tervane_peers", "gauge", "Peers configured.");
  Sample(out, "tervane_peers", dev.peerCount);
  if (!dev.peers.empty()) WritePeers(dev, out);
  if (proc.ok) {
    Family(out, "process_threads", "gauge", "Threads of the process.");
    Sample(out, "process_threads", proc.threads);
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    Sample(out, "process_resident_memory_bytes", proc.residentBytes);
    Family(out, "process_cpu_seconds_total", "counter", "CPU time of the process, user and system.");
    Sample(out, "process_cpu_seconds_total", proc.cpuSeconds);
  }
}

void RegisterMetrics(Router& router, MetricsSource source, bool perPeer) {
  router.Handle("/metrics", [source = std::move(source), perPeer](const Request& req, Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.SetHeader("Allow", "GET, HEAD");
      return;
    }
    res.status = 200;
    res.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    WriteExposition(source(perPeer), ReadProcessSample(), &res.body);
  });
}

}  // namespace tervane::api
