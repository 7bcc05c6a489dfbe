// Throughput of 1312-byte datagrams (a full-size transport message at MTU
// 1280) through a loopback client -> server pipe pair to a UDP echo, against
// the same echo reached directly. Each round trip counts once; up to
// state.range(0) datagrams are in flight.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "engine/tls/pipe/loopback_testing.h"
#include "engine/tls/pipe/server.h"
#include "engine/tls/pipe/tls_pair_testing.h"
#include "engine/tls/tunnel/log.h"

namespace tervane::pipe {
namespace {

constexpr size_t kDatagram = 1312;

using loopback::LoopbackSocket;
using loopback::UdpEcho;

// RunEcho keeps state.range(0) datagrams in flight to `port`; a datagram lost on
// the way is replaced after a 200 ms silence.
void RunEcho(benchmark::State& state, int port) {
  int fd = LoopbackSocket(SOCK_DGRAM);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<uint8_t> out(kDatagram, 0x5a), in(65536);
  auto send = [&] { ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
  // Warm-up: the first datagram opens the pipe session.
  send();
  while (::recv(fd, in.data(), in.size(), 0) < 0) send();
  for (int i = 0; i < state.range(0); ++i) send();
  int64_t lost = 0;
  for (auto _ : state) {
    if (::recv(fd, in.data(), in.size(), 0) < 0) ++lost;
    send();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kDatagram);
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDatagram * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(lost);
  // Drain what is still in flight so the next run starts clean.
  while (::recv(fd, in.data(), in.size(), 0) >= 0) {
  }
  ::close(fd);
}

void BM_DirectEcho(benchmark::State& state) {
  UdpEcho echo;
  RunEcho(state, echo.Port());
}
BENCHMARK(BM_DirectEcho)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2.0);

// PipePair: a server pipe in front of the echo at `echo_port` and a client pipe to it, both
// started (sweeping every `sweep` when given); null pipes when a start failed.
struct PipePair {
  std::unique_ptr<Server> server, client;
  int client_port = 0;
  ~PipePair() {
    // Without a deadline a shutdown cannot fail.
    if (client) (void)client->Shutdown();
    if (server) (void)server->Shutdown();
  }
};

std::unique_ptr<PipePair> StartPipes(int echo_port, std::optional<std::chrono::milliseconds> sweep = {}) {
  auto start = [&](const Config& c) -> std::unique_ptr<Server> {
    auto [s, err] = Server::NewServer(c);
    if (err) return nullptr;
    if (sweep) s->SetSweepIntervalForTest(*sweep);
    if (s->Start()) return nullptr;
    return std::move(s);
  };
  auto p = std::make_unique<PipePair>();
  Config sc;
  sc.ListenAddr = "127.0.0.1:0";
  sc.DestinationAddr = "127.0.0.1:" + std::to_string(echo_port);
  sc.Password = "bench";
  sc.ServerMode = true;
  if (!(p->server = start(sc))) return nullptr;
  Config cc;
  cc.ListenAddr = "127.0.0.1:0";
  cc.DestinationAddr = p->server->Addr();
  cc.Password = "bench";
  if (!(p->client = start(cc))) return nullptr;
  const std::string addr = p->client->Addr();
  p->client_port = std::stoi(addr.substr(addr.rfind(':') + 1));
  return p;
}

void BM_PipeEcho(benchmark::State& state) {
  SetLogLevel(LogLevel::kFatal);  // every 1312-byte frame would log a warning
  UdpEcho echo;
  auto pipes = StartPipes(echo.Port());
  if (!pipes) return state.SkipWithError("pipe start failed");
  RunEcho(state, pipes->client_port);
}
BENCHMARK(BM_PipeEcho)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2.0);

// Heap memory in use (allocated and not freed) in this process, in KiB:
// what the relays hold, whatever the allocator keeps of what they gave back.
long HeapKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Heap that state.range(0) quiet relays hold, both ends counted (client
// and server live in this process): each UDP sender opens a relay, carries
// a burst of 32 datagrams through it, and then stays silent past a sweep.
void BM_QuietRelayHeap(benchmark::State& state) {
  SetLogLevel(LogLevel::kFatal);
  const int relays = static_cast<int>(state.range(0));
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(relays) * 5 + 100) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  UdpEcho echo;
  auto pipes = StartPipes(echo.Port(), std::chrono::milliseconds(200));
  if (!pipes) return state.SkipWithError("pipe start failed");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(pipes->client_port));
  std::vector<uint8_t> out(kDatagram, 0x5a), in(65536);
  for (auto _ : state) {
    const long before = HeapKiB();
    std::vector<int> fds;
    for (int i = 0; i < relays; i++) {
      const int fd = LoopbackSocket(SOCK_DGRAM);
      fds.push_back(fd);
      for (int k = 0; k < 32; k++) ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int echoed = 0;
    for (int fd : fds) {
      // The first datagrams wait for the relay; a few may be lost on the way.
      if (::recv(fd, in.data(), in.size(), 0) > 0) echoed++;
    }
    const long busy = HeapKiB();
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietFor) + std::chrono::milliseconds(600));
    const long quiet = HeapKiB();
    state.counters["relays_up"] = echoed;
    state.counters["KiB_per_relay_busy"] = double(busy - before) / relays;
    state.counters["KiB_per_relay_quiet"] = double(quiet - before) / relays;
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BM_QuietRelayHeap)->Arg(300)->Iterations(1)->UseRealTime();

// The record layer alone, on one core: a 64 KiB batch sealed by the client
// and opened by the server per iteration, by the library's record layer
// (arg 0) or the direct one (arg 1), AES-128-GCM.
void BM_TlsRecords(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  testing::TlsPair p("ECDHE-RSA-AES128-GCM-SHA256", direct, direct);
  if (!p.ok()) return state.SkipWithError("no TLS session");
  std::vector<uint8_t> plain(64 * 1024, 0x5a), room(32 * 1024);
  ByteBuffer wire;
  for (auto _ : state) {
    wire.clear();
    if (p.client_records.Seal(plain, &wire)) return state.SkipWithError("seal failed");
    p.server_records.Feed(wire);
    size_t got = 0;
    for (TlsRecords::Opened o; (o = p.server_records.Open(room)).status == TlsRecords::Status::kData;) got += o.n;
    if (got != plain.size()) return state.SkipWithError("lost data");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_TlsRecords)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tervane::pipe
