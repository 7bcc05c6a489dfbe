/*
 * Turns one engine sample and one reading of /proc into the text of a scrape. RegisterMetrics
 * installs a handler that, on GET or HEAD, calls the source, reads the process values and has
 * WriteExposition append the page to the response body. WriteExposition writes the device families
 * first, then those of WritePeers when the sample holds peers, then the process families when the
 * /proc reading succeeded. The code keeps no state between scrapes. MetricsHosts stands apart: it
 * builds a list of Host values for a listener.
 */
#include "control/api/metrics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/key_text.h"

#ifndef TERVANE_VERSION
// Keeps tervane_build_info valid, with a version label, when the build does not define the macro.
#define TERVANE_VERSION "unknown"
#endif

namespace tervane::api {

namespace {

using device::Count;

// AppendLabelValue writes v escaped as the format wants: backslash, double
// quote and line feed.
void AppendLabelValue(std::string* out, std::string_view v) {
  // Working byte by byte is fine for UTF-8, because the bytes of a multi-byte character never
  // equal one of these three ASCII characters.
  for (char c : v) {
    switch (c) {
      case '\\': *out += "\\\\"; break;
      case '"': *out += "\\\""; break;
      case '\n': *out += "\\n"; break;
      default: *out += c;
    }
  }
}

// Must come once per family, right before its samples, since the format wants a family's lines in
// one group. The help text is written unescaped, so it must hold no backslash or line feed.
void Family(std::string* out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(*out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Integers print in full and doubles in fmt's shortest form that reads back to the same value, so
// large counters lose no digits.
template <typename T>
void Sample(std::string* out, std::string_view name, T value) {
  fmt::format_to(std::back_inserter(*out), "{} {}\n", name, value);
}

struct DeviceFamily {
  Count count;
  const char* name;
  const char* help;
};

// A new row here is enough to export another plain counter: WriteExposition walks the table and
// uses count as the index into dev.counts.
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
    AppendLabelValue(&l, KeyToBase64(p.publicKey.b));
    l += "\"}";
  }
  return labels;
}

// Loops over the peers once per family rather than over the families once per peer, to keep each
// family's samples together. labels[i] belongs to peers[i] throughout.
void WritePeers(const device::DeviceSample& dev, double now_unix, std::string* out) {
  const std::vector<device::PeerSample>& peers = dev.peers;
  const std::vector<std::string> labels = PeerLabels(peers);
  Family(out, "tervane_peer_info", "gauge", "Always 1: the peer's current endpoint (empty when it has none).");
  for (size_t i = 0; i < peers.size(); i++) {
    *out += "tervane_peer_info";
    // Leaves out the closing brace of the prepared label set so that the endpoint label can
    // follow: {public_key="K"} becomes {public_key="K",endpoint="E"}.
    out->append(labels[i], 0, labels[i].size() - 1);
    *out += ",endpoint=\"";
    AppendLabelValue(out, peers[i].endpoint);
    *out += "\"} 1\n";
  }
  // value gets a peer and an emit callback instead of returning a number, so that a family can
  // skip a peer by not calling emit. The HELP and TYPE lines are written either way.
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
  // A negative age stands for no completed handshake and emits nothing. With now at 1800000000.25
  // and an age of 12.5 the sample is 1799999987.75.
  family("tervane_peer_last_handshake_timestamp_seconds", "gauge",
         "Unix time of the last completed handshake (absent before the first).",
         [now_unix](const device::PeerSample& p, auto emit) {
           // Milliseconds: the value is derived from an age, and a finer
           // one would wobble from scrape to scrape.
           if (p.last_handshake_age_seconds >= 0) emit(std::round((now_unix - p.last_handshake_age_seconds) * 1e3) / 1e3);
         });
}

}  // namespace

// Every early return leaves ok false, which makes WriteExposition leave out the process series. An
// unreadable file gives an empty string and so ends at the search for ')'.
ProcessSample ReadProcessSample() {
  ProcessSample s;
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. Field 3 (state) is the first after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  // With the text cut after ')', field n of the file is fields[n - 3]: utime, field 14, is
  // fields[11], and rss, field 24, is fields[21]. That last index is why at least 22 entries are
  // needed.
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  // utime 14, stime 15, num_threads 20, starttime 22 (ticks after boot),
  // rss 24 (in pages).
  if (fields.size() < 22) return s;
  // sysconf returns -1 on failure; the fallbacks here and for the page size keep the results
  // finite and positive.
  const long tick_rate = sysconf(_SC_CLK_TCK);
  const double ticks = double(tick_rate > 0 ? tick_rate : 100);
  const long page = sysconf(_SC_PAGESIZE);
  s.cpu_seconds = double(std::stoull(fields[11]) + std::stoull(fields[12])) / ticks;
  // The start time in /proc/self/stat counts from boot, so the boot time is needed to place it on
  // the Unix clock. Without a btime line start_time_seconds stays 0, and its series is left out.
  std::ifstream proc_stat("/proc/stat");
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.rfind("btime ", 0) == 0) {
      // With btime 1700000000, 250 start ticks and 100 ticks per second this gives 1700000002.5.
      s.start_time_seconds = double(std::stoull(line.substr(6))) + double(std::stoull(fields[19])) / ticks;
      break;
    }
  }
  s.threads = std::stoull(fields[17]);
  s.resident_bytes = std::stoull(fields[21]) * uint64_t(page > 0 ? page : 4096);
  s.ok = true;
  return s;
}

void WriteExposition(const device::DeviceSample& dev, const ProcessSample& proc,
                     std::chrono::system_clock::time_point now, std::string* out) {
  // Reserves about the final size up front, so that a page with many peers is not copied again and
  // again as it grows: 1000 peers reserve 754096 bytes beyond what *out already holds.
  out->reserve(out->size() + 4096 + dev.peers.size() * 750);
  Family(out, "tervane_build_info", "gauge", "Always 1: the version of the running daemon.");
  *out += "tervane_build_info{version=\"";
  AppendLabelValue(out, TERVANE_VERSION);
  *out += "\"} 1\n";
  for (const DeviceFamily& f : kDeviceCounters) {
    Family(out, f.name, "counter", f.help);
    Sample(out, f.name, dev.counts[size_t(f.count)]);
  }
  Family(out, "tervane_dropped_packets_total", "counter", "Datagrams and packets dropped, by cause.");
  // Relies on the drop causes being the last, unbroken run of Count values. Causes still at zero
  // are written too, so their series exist before the first drop.
  for (size_t c = size_t(device::kFirstDrop); c < device::kCountKinds; c++) {
    fmt::format_to(std::back_inserter(*out), "tervane_dropped_packets_total{{cause=\"{}\"}} {}\n",
                   device::DropCauseName(Count(c)), dev.counts[c]);
  }
  Family(out, "tervane_under_load", "gauge", "1 while the engine protects itself against a handshake flood.");
  Sample(out, "tervane_under_load", dev.under_load ? 1 : 0);
  Family(out, "tervane_peers", "gauge", "Peers configured.");
  Sample(out, "tervane_peers", dev.peer_count);
  const double now_unix = std::chrono::duration<double>(now.time_since_epoch()).count();
  // Without peers in the sample even the HELP and TYPE lines of the peer families are absent.
  // tervane_peers is still right, as it comes from peer_count and not from the size of the list.
  if (!dev.peers.empty()) WritePeers(dev, now_unix, out);
  if (proc.ok) {
    Family(out, "process_threads", "gauge", "Threads of the process.");
    Sample(out, "process_threads", proc.threads);
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    Sample(out, "process_resident_memory_bytes", proc.resident_bytes);
    Family(out, "process_cpu_seconds_total", "counter", "CPU time of the process, user and system.");
    Sample(out, "process_cpu_seconds_total", proc.cpu_seconds);
    if (proc.start_time_seconds > 0) {
      Family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
      Sample(out, "process_start_time_seconds", proc.start_time_seconds);
    }
  }
}

void RegisterMetrics(Router& router, MetricsSource source, bool per_peer) {
  // The closure owns the source, so the caller's copy need not outlive this call. Concurrent
  // requests call the same source.
  router.Handle("/metrics", [source = std::move(source), per_peer](const Request& req, Response& res) {
    // Other methods are turned away before the source is called, so they cost no engine sample.
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.SetHeader("Allow", "GET, HEAD");
      return;
    }
    res.status = 200;
    res.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    WriteExposition(source(per_peer), ReadProcessSample(), std::chrono::system_clock::now(), &res.body);
  });
}

std::vector<std::string> MetricsHosts(std::string_view listen_host, uint16_t port) {
  std::vector<std::string> hosts = ServiceHosts(listen_host, port);
  // A listener bound to one address is covered by ServiceHosts. Only an empty or wildcard host
  // needs the interface walk below.
  if (!listen_host.empty() && listen_host != "0.0.0.0" && listen_host != "::" && listen_host != "[::]") return hosts;
  ifaddrs* list = nullptr;
  // On failure the names from ServiceHosts still work, so the list is shorter but not empty.
  if (getifaddrs(&list) != 0) return hosts;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      hosts.push_back(fmt::format("{}:{}", text, port));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a zone, no scraper names it so
      inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      hosts.push_back(fmt::format("[{}]:{}", text, port));
    }
  }
  freeifaddrs(list);
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace tervane::api
