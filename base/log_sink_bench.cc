// The caller's cost of one log line with the writer running: formatting
// alone (the anchor) against formatting plus handing the line to the
// writer, from 1 to 8 threads at once. The console is /dev/null, so the
// writer keeps up and nothing is dropped at low thread counts; past that
// the bound drops lines, which costs the caller less, not more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <string>

#include "base/log_sink.h"

namespace {

void Setup() {
  static const bool once = [] {
    tervane::log::SetConsoleFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    tervane::log::SetProgressFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    tervane::log::StartWriter();
    return true;
  }();
  (void)once;
}

void BM_FormatOnly(benchmark::State& state) {
  Setup();
  uint64_t i = 0;
  for (auto _ : state) {
    std::string line = fmt::format("peer(abcd…wxyz) - Received handshake response {} from 192.0.2.{}", i++, i & 255);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatOnly)->ThreadRange(1, 8)->UseRealTime();

void BM_FormatAndQueue(benchmark::State& state) {
  Setup();
  uint64_t i = 0;
  const uint64_t dropped = tervane::log::Dropped();
  for (auto _ : state) {
    tervane::log::Write(tervane::log::Level::kInfo,
                        fmt::format("peer(abcd…wxyz) - Received handshake response {} from 192.0.2.{}", i++, i & 255));
  }
  if (state.thread_index() == 0) state.counters["dropped"] = double(tervane::log::Dropped() - dropped);
}
BENCHMARK(BM_FormatAndQueue)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
