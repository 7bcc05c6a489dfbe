// Throughput of the offload helpers on one core: splitting a 64 KiB TCPv4
// super-packet into 1280-byte packets (what the TUN reader does per read),
// and planning the write of 44 such packets (what the TUN writer does per
// batch). Rates are of TCP payload, in bits per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/tun/offload.h"

namespace tervane::tun {
namespace {

constexpr size_t kMTU = 1280;
constexpr size_t kIPHdr = 20;
constexpr size_t kTCPHdr = 32;  // with timestamps
constexpr size_t kMSS = kMTU - kIPHdr - kTCPHdr;
constexpr int kOffset = 16;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// TCPv4 writes an IPv4/TCP packet with `payload` bytes and valid checksums.
std::vector<uint8_t> TCPv4(size_t payload, uint32_t seq, uint16_t id) {
  std::vector<uint8_t> b(kIPHdr + kTCPHdr + payload);
  b[0] = 0x45;
  Put16(&b[2], static_cast<uint16_t>(b.size()));
  Put16(&b[4], id);
  Put16(&b[6], 0x4000);
  b[8] = 64;
  b[9] = 6;
  const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&b[12], addrs, 8);
  Put16(&b[10], static_cast<uint16_t>(~Checksum(std::span(b).first(kIPHdr), 0)));
  uint8_t* t = &b[kIPHdr];
  Put16(t, 40000);
  Put16(t + 2, 5201);
  Put32(t + 4, seq);
  Put32(t + 8, 1);
  t[12] = kTCPHdr / 4 << 4;
  t[13] = 0x10;
  Put16(t + 14, 500);
  const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  std::memcpy(t + 20, ts, 12);
  for (size_t i = 0; i < payload; i++) t[kTCPHdr + i] = static_cast<uint8_t>(i * 31);
  uint16_t pseudo =
      PseudoHeaderChecksum(6, std::span(addrs, 4), std::span(addrs + 4, 4), static_cast<uint32_t>(b.size() - kIPHdr));
  Put16(t + 16, static_cast<uint16_t>(~Checksum(std::span(b).subspan(kIPHdr), pseudo)));
  return b;
}

void BM_SplitTCPv4SuperPacket(benchmark::State& state) {
  const size_t payload = 65535 - kIPHdr - kTCPHdr;
  std::vector<uint8_t> pkt = TCPv4(payload, 1, 1);
  std::vector<uint8_t> in(kVirtioNetHdrLen);
  VirtioNetHdr h;
  h.flags = kVirtioNetHdrFNeedsCsum;
  h.gso_type = kVirtioNetHdrGsoTCPv4;
  h.hdr_len = kIPHdr + kTCPHdr;
  h.gso_size = kMSS;
  h.csum_start = kIPHdr;
  h.csum_offset = 16;
  h.Encode(in);
  in.insert(in.end(), pkt.begin(), pkt.end());
  const size_t segments = (payload + kMSS - 1) / kMSS;
  std::vector<std::vector<uint8_t>> store(segments, std::vector<uint8_t>(kOffset + kMTU));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(segments);
  for (auto _ : state) {
    IOResult r = SplitOffloaded(in, bufs, sizes, kOffset);
    if (r.err || r.count != static_cast<int>(segments)) state.SkipWithError("split failed");
    benchmark::DoNotOptimize(store[segments - 1][kOffset + 40]);
  }
  state.counters["payload_Gbit"] =
      benchmark::Counter(static_cast<double>(payload) * 8 / 1e9 * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(payload) * state.iterations());
}
BENCHMARK(BM_SplitTCPv4SuperPacket);

void BM_PlanTCPv4Segments(benchmark::State& state) {
  const size_t n = 44;
  std::vector<std::vector<uint8_t>> store;
  for (size_t i = 0; i < n; i++) {
    std::vector<uint8_t> b(kOffset);
    std::vector<uint8_t> p = TCPv4(kMSS, static_cast<uint32_t>(1 + i * kMSS), static_cast<uint16_t>(1 + i));
    b.insert(b.end(), p.begin(), p.end());
    store.push_back(std::move(b));
  }
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  // Plan rewrites the first packet's headers for the super-packet: they are
  // put back before each round.
  const std::vector<uint8_t> first = store[0];
  PlanOptions options;
  options.checksums_verified = state.range(0) != 0;
  Coalescer c;
  for (auto _ : state) {
    std::memcpy(store[0].data(), first.data(), kOffset + 60);
    auto writes = c.Plan(bufs, kOffset, options);
    if (writes.size() != 1) state.SkipWithError("did not coalesce");
    benchmark::DoNotOptimize(writes[0].parts.data());
  }
  const double payload = static_cast<double>(n * kMSS);
  state.counters["payload_Gbit"] =
      benchmark::Counter(payload * 8 / 1e9 * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(payload) * state.iterations());
}
BENCHMARK(BM_PlanTCPv4Segments)->ArgName("verified")->Arg(0)->Arg(1);

void BM_Checksum1280(benchmark::State& state) {
  std::vector<uint8_t> b(kMTU, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(Checksum(b, 0));
  state.SetBytesProcessed(static_cast<int64_t>(b.size()) * state.iterations());
}
BENCHMARK(BM_Checksum1280);

}  // namespace
}  // namespace tervane::tun
