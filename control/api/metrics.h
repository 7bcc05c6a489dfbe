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

#include <cstdint>
#include <functional>
#include <string>

#include "control/api/router.h"
#include "engine/device/metrics.h"

namespace tervane::api {

// ProcessSample: this process's gauges, read from /proc/self.
struct ProcessSample {
  bool ok = false;  // false when /proc could not be read: no process series
  uint64_t threads = 0;
  uint64_t residentBytes = 0;
  double cpuSeconds = 0;
};
ProcessSample ReadProcessSample();

// WriteExposition appends the page for one scrape to *out.
void WriteExposition(const device::DeviceSample& dev, const ProcessSample& proc, std::string* out);

// MetricsSource takes one sample of the engine (with per-peer values when
// asked). Must be safe to call from several threads.
using MetricsSource = std::function<device::DeviceSample(bool withPeers)>;

// RegisterMetrics serves "/metrics" on `router`; perPeer selects the
// per-peer series (they grow the page by about 0.7 KB per peer).
void RegisterMetrics(Router& router, MetricsSource source, bool perPeer);

}  // namespace tervane::api
