// Decoding apply bodies: a document tree that keeps member order (the
// anchor, how bodies were read before) against the one-pass reader, for
// wide bodies (refused at their 33rd member now) and for a long string
// (accepted, to show the reader is linear in the body).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "control/api/wgrequest.h"

namespace {

std::string Wide(int64_t keys) {
  std::string s = "{";
  for (int64_t i = 0; i < keys; i++) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return s + "}";
}

std::string Long(int64_t bytes) {
  return R"({"interface":{"dns":")" + std::string(static_cast<size_t>(bytes), 'a') + R"("},"peer":{}})";
}

void BM_OrderedTree_Wide(benchmark::State& state) {
  const std::string body = Wide(state.range(0));
  for (auto _ : state) {
    auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_OrderedTree_Wide)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_Decode_Wide(benchmark::State& state) {
  const std::string body = Wide(state.range(0));
  for (auto _ : state) {
    tervane::api::WGRequest r;
    benchmark::DoNotOptimize(tervane::api::DecodeWGRequest(body, r));
  }
}
BENCHMARK(BM_Decode_Wide)->Arg(1000)->Arg(10000)->Arg(150000)->Unit(benchmark::kMicrosecond);

void BM_Decode_LongString(benchmark::State& state) {
  const std::string body = Long(state.range(0));
  for (auto _ : state) {
    tervane::api::WGRequest r;
    benchmark::DoNotOptimize(tervane::api::DecodeWGRequest(body, r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Decode_LongString)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
