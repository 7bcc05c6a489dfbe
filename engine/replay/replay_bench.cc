// ValidateCounter cost per message, in order and with reordering. Not a test.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/replay/replay.h"

namespace tervane::replay {
namespace {

constexpr uint64_t kLimit = UINT64_MAX - (uint64_t{1} << 13);

void BM_ValidateInOrder(benchmark::State& state) {
  Filter f;
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.ValidateCounter(c++, kLimit));
}
BENCHMARK(BM_ValidateInOrder);

// Counters arrive in windows of 4096 shuffled by an odd multiplier, so most
// messages land below `last` and some jump ahead.
void BM_ValidateReordered(benchmark::State& state) {
  Filter f;
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t base = i & ~uint64_t{4095};
    uint64_t c = base + ((i * 2654435761u) & 4095);
    benchmark::DoNotOptimize(f.ValidateCounter(c, kLimit));
    i++;
  }
}
BENCHMARK(BM_ValidateReordered);

}  // namespace
}  // namespace tervane::replay
