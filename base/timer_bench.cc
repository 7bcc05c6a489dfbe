// Cost of arming and re-arming timers on one scheduler with many timers
// armed, as the peers' hooks do on every packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/timer.h"

namespace tervane {
namespace {

using namespace std::chrono_literals;

void BM_ResetAmongArmed(benchmark::State& state) {
  TimerScheduler s;
  std::vector<std::unique_ptr<Timer>> timers;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; i++) {
    timers.push_back(std::make_unique<Timer>([] {}, s));
    timers.back()->Reset(std::chrono::seconds(100 + i % 1000));
  }
  int i = 0;
  for (auto _ : state) {
    timers[i]->Reset(std::chrono::seconds(200 + i % 1000));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResetAmongArmed)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ResetStop(benchmark::State& state) {
  TimerScheduler s;
  Timer t([] {}, s);
  for (auto _ : state) {
    t.Reset(10s);
    t.Stop();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResetStop);

// Many threads arming and stopping timers at once, as handshake workers do
// (each has its own timers): one shard (one lock) against several.
void BM_ConcurrentArmStop(benchmark::State& state) {
  static TimerScheduler* s = nullptr;
  static std::vector<std::unique_ptr<Timer>>* timers = nullptr;
  constexpr int kPerThread = 1000;
  if (state.thread_index() == 0) {
    s = new TimerScheduler(TimerScheduler::ClockMode::kReal, 8, static_cast<int>(state.range(0)));
    timers = new std::vector<std::unique_ptr<Timer>>();
    for (int i = 0; i < kPerThread * state.threads(); i++) {
      timers->push_back(std::make_unique<Timer>([] {}, *s));
      timers->back()->Reset(std::chrono::seconds(100 + i % 1000));
    }
  }
  int i = 0;
  for (auto _ : state) {
    // The barrier at the start of the loop makes the set-up visible here.
    Timer& t = *(*timers)[state.thread_index() * kPerThread + i];
    t.Reset(std::chrono::seconds(200 + i));
    t.Stop();
    if (++i == kPerThread) i = 0;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  if (state.thread_index() == 0) {
    delete timers;
    delete s;
  }
}
BENCHMARK(BM_ConcurrentArmStop)->Arg(1)->Arg(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace tervane
