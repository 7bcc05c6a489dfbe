// GET /metrics: the engine's counters and the process's gauges in the
// Prometheus text exposition format, version 0.0.4.
//
// The text is written by hand rather than through a client library's
// registry: such a registry keeps an object with its own label strings for
// every series and materialises all of them again at each collection, which
// for 100,000 peers and five series each is hundreds of MB and far more
// allocations than the page itself; here one pass per family writes the
// page straight from a sample of plain values.
//
// Thread-safety: the functions are reentrant; the registered handler may run
// on many request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "control/api/router.h"
#include "engine/device/metrics.h"

namespace tervane::api {

// ProcessSample: this process's gauges, read from /proc/self.
struct ProcessSample {
  bool ok = false;  // false when /proc could not be read: no process series
  uint64_t threads = 0;
  uint64_t resident_bytes = 0;
  double cpu_seconds = 0;
  double start_time_seconds = 0;  // Unix time of the process start; 0: unknown
};
ProcessSample ReadProcessSample();

// WriteExposition appends the page for one scrape, taken at `now`, to *out.
// Per-peer series carry only the public key, so that a roaming peer keeps
// its series; its endpoint is the label of tervane_peer_info.
void WriteExposition(const device::DeviceSample& dev, const ProcessSample& proc,
                     std::chrono::system_clock::time_point now, std::string* out);

// MetricsSource takes one sample of the engine (with per-peer values when
// asked). Must be safe to call from several threads.
using MetricsSource = std::function<device::DeviceSample(bool with_peers)>;

// RegisterMetrics serves "/metrics" on `router`; per_peer selects the
// per-peer series (they grow the page by about 0.7 KB per peer).
void RegisterMetrics(Router& router, MetricsSource source, bool per_peer);

// MetricsHosts: the Host values the read-only metrics listener answers to:
// those of ServiceHosts and, when it listens on every address, each address
// of the host's interfaces. A scraper names its target by address; a name
// that is not the host's own (a page's, rebound to a local address) is
// refused.
std::vector<std::string> MetricsHosts(std::string_view listen_host, uint16_t port);

}  // namespace tervane::api
