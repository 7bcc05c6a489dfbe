// Lookup cost of the allowed-IPs trie with 10,000 IPv4 and 10,000 IPv6
// prefixes spread over 100 peers (the per-packet cost of the TUN reader and
// of every peer's receiver).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/allowedips/allowedips.h"

namespace tervane::device {
namespace {

struct Table {
  AllowedIPs t;
  std::vector<std::array<uint8_t, 16>> v4, v6;

  Table() {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 10000; i++) {
      IPPrefix p;
      p.addr.len = 4;
      for (int b = 0; b < 4; b++) p.addr.bytes[b] = uint8_t(rng());
      p.bits = uint8_t(8 + rng() % 25);
      t.Insert(p, reinterpret_cast<Peer*>(uintptr_t(0x1000) * (1 + rng() % 100)));
      IPPrefix q;
      q.addr.len = 16;
      q.addr.bytes[0] = 0x20;
      q.addr.bytes[1] = 0x01;
      for (int b = 2; b < 16; b++) q.addr.bytes[b] = uint8_t(rng());
      q.bits = uint8_t(32 + rng() % 97);
      t.Insert(q, reinterpret_cast<Peer*>(uintptr_t(0x1000) * (1 + rng() % 100)));
    }
    // Random query addresses (IPv6 ones inside 2001::/16).
    for (int i = 0; i < 4096; i++) {
      std::array<uint8_t, 16> a{};
      for (auto& b : a) b = uint8_t(rng());
      v4.push_back(a);
      a[0] = 0x20;
      a[1] = 0x01;
      v6.push_back(a);
    }
  }
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

void BM_LookupIPv4(benchmark::State& state) {
  Table& t = table();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.t.Lookup(std::span<const uint8_t>(t.v4[i++ & 4095].data(), 4)));
  }
}
BENCHMARK(BM_LookupIPv4);

void BM_LookupIPv6(benchmark::State& state) {
  Table& t = table();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.t.Lookup(std::span<const uint8_t>(t.v6[i++ & 4095].data(), 16)));
  }
}
BENCHMARK(BM_LookupIPv6);

// Many readers at once: the read lock is shared.
BENCHMARK(BM_LookupIPv4)->Threads(2);

}  // namespace
}  // namespace tervane::device
