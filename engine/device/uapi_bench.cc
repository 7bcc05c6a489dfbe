// The configuration protocol with many peers: one set operation that adds
// N peers (a key, an endpoint and one allowed IP each) to a device that is
// down, and one get of them, on an in-memory device. The per-peer figure
// (time / N) is the one to compare; the 1-peer row is the anchor.
//
// Run: build-*/engine/device/uapi_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <string>

#include "engine/device/uapi.h"
#include "engine/device/uapi_test_fakes.h"

namespace tervane::device {
namespace {

std::string SetText(int n) {
  std::string text;
  text.reserve(size_t(n) * 110);
  for (int i = 0; i < n; i++) {
    uint8_t key[32];
    RAND_bytes(key, sizeof key);
    const uint32_t a = (10u << 24) | uint32_t(i + 1);
    text += fmt::format("public_key={}\nendpoint=192.0.2.{}:51820\nallowed_ip={}.{}.{}.{}/32\n",
                        KeyToBase64(std::span<const uint8_t, 32>(key)), i % 250 + 2, a >> 24, (a >> 16) & 255,
                        (a >> 8) & 255, a & 255);
  }
  return text;
}

void BM_SetPeers(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::string text = SetText(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto dev = testing::NewFakeDevice();
    state.ResumeTiming();
    Error err = dev->IpcSet(text);
    if (err) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    dev.reset();
    state.ResumeTiming();
  }
  state.counters["per_peer"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SetPeers)->Arg(1)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GetPeers(benchmark::State& state) {
  const int n = int(state.range(0));
  auto dev = testing::NewFakeDevice();
  if (Error err = dev->IpcSet(SetText(n))) state.SkipWithError(err.message().c_str());
  std::string out;
  for (auto _ : state) {
    Error err = dev->IpcGet(&out);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["per_peer"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetPeers)->Arg(1)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervane::device

BENCHMARK_MAIN();
