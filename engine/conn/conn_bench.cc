// Datagrams per second through StdNetBind over IPv4 loopback, one datagram
// per system call against batches of up to 128 (recvmmsg/sendmmsg).
//
// Each iteration sends one batch of 128 datagrams and receives all of them
// on a second bind in the same thread, so the figure is the cost of both
// ends on one core, with no loss (the batch fits the socket buffer).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/conn/conn.h"

namespace tervane::conn {
namespace {

void BM_Loopback(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  StdNetBindOptions opts;
  opts.batch_size = batch;
  auto rx = NewStdNetBind(opts);
  auto tx = NewStdNetBind(opts);
  auto r = rx->Open(0);
  auto t = tx->Open(0);
  if (r.err || t.err) {
    state.SkipWithError("open failed");
    return;
  }
  auto [ep, err] = tx->ParseEndpoint(fmt::format("127.0.0.1:{}", r.port));

  std::vector<std::vector<uint8_t>> payload(IdealBatchSize, std::vector<uint8_t>(size, 0xab));
  std::vector<std::span<const uint8_t>> out;
  for (auto& p : payload) out.emplace_back(p);
  const int rb = rx->BatchSize();
  std::vector<std::vector<uint8_t>> storage(rb, std::vector<uint8_t>(65535));
  std::vector<std::span<uint8_t>> in;
  for (auto& s : storage) in.emplace_back(s);
  std::vector<int> sizes(rb);
  std::vector<std::shared_ptr<Endpoint>> eps(rb);

  for (auto _ : state) {
    if (Error e = tx->Send(out, *ep)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    int got = 0;
    while (got < IdealBatchSize) {
      auto [n, rerr] = r.fns[0](in, sizes, eps);
      if (rerr) {
        state.SkipWithError(rerr.message().c_str());
        return;
      }
      got += n;
    }
  }
  state.SetItemsProcessed(state.iterations() * IdealBatchSize);
  state.SetBytesProcessed(state.iterations() * IdealBatchSize * static_cast<int64_t>(size));
  state.SetLabel(batch == 1 ? "single" : "batch");
}

BENCHMARK(BM_Loopback)->ArgNames({"batch", "bytes"})->ArgsProduct({{1, IdealBatchSize}, {64, 1280}});

}  // namespace
}  // namespace tervane::conn
