// Cost of monitoring.
//
// BM_Scrape: one /metrics page (sample plus text) of a device with N peers
// that all have an endpoint; "page_bytes" is the page's size. The device
// holds at most 65536 peers, so larger counts are measured on a made-up
// sample by BM_Format.
// BM_Count: events counted from T threads at once through DeviceCounters
// against the anchor BM_CountSharedAtomic, one atomic all threads add to.
//
// Run: build-*/control/api/metrics_bench [--benchmark_min_time=1]

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "control/api/metrics.h"
#include "engine/conn/conn.h"
#include "engine/device/core_test_fakes.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"

namespace tervane::api {
namespace {

device::Logger Quiet() {
  return device::Logger{.verbose = [](std::string_view) {}, .error = [](std::string_view) {}};
}

void BM_Scrape(benchmark::State& state) {
  const int n = int(state.range(0));
  std::unique_ptr<device::Device> dev = device::NewDevice(std::make_unique<device::core_fakes::FakeTun>(),
                                                          std::make_unique<device::core_fakes::FakeBind>(),
                                                          Quiet(), true);
  for (int i = 0; i < n; i++) {
    device::NoisePublicKey pk;
    pk.b.fill(0);
    for (int j = 0; j < 4; j++) pk.b[j] = uint8_t(i >> (8 * j));
    pk.b[31] = 1;
    std::shared_ptr<device::Peer> peer;
    if (Error err = dev->NewPeer(pk, &peer)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    auto ep = conn::ParseStdNetEndpoint("198.51." + std::to_string(i / 250 % 250) + "." +
                                        std::to_string(i % 250) + ":51820");
    peer->SetEndpoint(ep.ep);
    device::PeerTestPeer::rxBytes(*peer).store(uint64_t(i) * 123456789);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page;
    WriteExposition(device::SampleMetrics(*dev, true), ReadProcessSample(), std::chrono::system_clock::now(), &page);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = double(bytes);
  dev->Close();
}
BENCHMARK(BM_Scrape)->Arg(1000)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_Format(benchmark::State& state) {
  device::DeviceSample s;
  s.peer_count = uint64_t(state.range(0));
  for (int64_t i = 0; i < state.range(0); i++) {
    device::PeerSample& p = s.peers.emplace_back();
    p.publicKey.b.fill(uint8_t(i));
    p.publicKey.b[0] = uint8_t(i >> 8);
    p.endpoint = "[2001:db8::" + std::to_string(i % 65536) + "]:51820";
    p.txBytes = uint64_t(i) * 987654321;
    p.rxBytes = uint64_t(i) * 123456789;
    p.state = 2;
    p.last_handshake_age_seconds = double(i % 180) + 0.25;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page;
    WriteExposition(s, ProcessSample{}, std::chrono::system_clock::now(), &page);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = double(bytes);
}
BENCHMARK(BM_Format)->Arg(100000)->Unit(benchmark::kMillisecond);

device::DeviceCounters counters;
std::atomic<uint64_t> shared{0};

void BM_Count(benchmark::State& state) {
  for (auto _ : state) counters.Add(device::Count::DatagramsReceived);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Count)->ThreadRange(1, 16)->UseRealTime();

void BM_CountSharedAtomic(benchmark::State& state) {
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountSharedAtomic)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
}  // namespace tervane::api
