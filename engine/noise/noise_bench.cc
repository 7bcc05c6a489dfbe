// Handshake and MAC1 throughput on one core. Not a test: prints figures.
#include <benchmark/benchmark.h>

#include "engine/noise/cookie.h"
#include "engine/noise/indextable.h"
#include "engine/noise/noise_protocol.h"

namespace tervane::device {
namespace {

// One endpoint with the state the noise functions take as arguments; each instance draws a fresh
// private key and derives its public key from it.
struct Side {
  Side() {
    (void)newPrivateKey(&sk);
    pk = sk.publicKey();
  }
  NoisePrivateKey sk;
  NoisePublicKey pk;
  Handshake hs;
  Keypairs keypairs;
  IndexTable table;
  NoiseEnv env;
};

// Tells self about remote. The static-static secret must be in place before the first message:
// CreateMessageInitiation returns an error and ConsumeMessageInitiation rejects while it is all
// zero.
void pair(Side& self, const Side& remote) {
  WriterLock l(self.hs.mutex);
  self.hs.remoteStatic = remote.pk;
  (void)self.sk.sharedSecret(remote.pk, self.hs.precomputedStaticStatic);
}

// One whole handshake: initiation created and consumed, response created
// and consumed, both sessions begun (5 X25519 on each side).
void BM_HandshakeRoundTrip(benchmark::State& state) {
  Side a, b;
  pair(a, b);
  pair(b, a);
  auto mono = MonoClock::time_point(1000s);
  auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The initiator stamps its message from wall and the responder limits the rate by mono, so those
  // two checks run on simulated time.
  a.env.wall_now = [&] { return wall; };
  b.env.mono_now = [&] { return mono; };
  auto find = [&](const NoisePublicKey&) { return &b.hs; };
  for (auto _ : state) {
    // Each round needs a newer timestamp to pass the replay check and a gap above
    // HandshakeInitationRate to pass the flood check.
    wall += std::chrono::seconds(1);
    mono += std::chrono::seconds(1);
    MessageInitiation m;
    (void)noise::CreateMessageInitiation(a.hs, a.pk, 1, a.table, nullptr, a.env, &m);
    Handshake* hs;
    tai64n::Timestamp ts;
    if (noise::ConsumeMessageInitiation(m, 1, b.sk, b.pk, find, b.env, &hs, &ts) !=
        ConsumeResult::kAccepted) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError("initiation refused");
      break;
    }
    MessageResponse r;
    (void)noise::CreateMessageResponse(b.hs, 2, b.table, nullptr, b.env, &r);
    noise::ConsumeMessageResponse(r, 2, a.sk, a.table);
    (void)noise::BeginSymmetricSession(a.hs, a.keypairs, a.table, a.env);
    (void)noise::BeginSymmetricSession(b.hs, b.keypairs, b.table, b.env);
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeRoundTrip);

void BM_CheckMAC1(benchmark::State& state) {
  Side a;
  CookieChecker checker;
  checker.Init(a.pk);
  CookieGenerator gen;
  // MAC1 is keyed from the receiver's public key, so generator and checker must start from the
  // same one.
  gen.Init(a.pk);
  std::array<uint8_t, MessageInitiationSize> msg{};
  gen.AddMacs(msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(checker.CheckMAC1(msg));
  }
  state.counters["checks/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckMAC1);

}  // namespace
}  // namespace tervane::device
