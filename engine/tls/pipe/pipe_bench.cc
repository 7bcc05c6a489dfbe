// Throughput of 1312-byte datagrams (a full-size transport message at MTU
// 1280) through a loopback client -> server pipe pair to a UDP echo, against
// the same echo reached directly. Each round trip counts once; up to
// state.range(0) datagrams are in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "engine/tls/pipe/loopback_testing.h"
#include "engine/tls/pipe/server.h"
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

void BM_PipeEcho(benchmark::State& state) {
  SetLogLevel(LogLevel::kFatal);  // every 1312-byte frame would log a warning
  UdpEcho echo;
  Config sc;
  sc.ListenAddr = "127.0.0.1:0";
  sc.DestinationAddr = "127.0.0.1:" + std::to_string(echo.Port());
  sc.Password = "bench";
  sc.ServerMode = true;
  auto [server, err] = Server::NewServer(sc);
  if (err || server->Start()) {
    state.SkipWithError("server start failed");
    return;
  }
  Config cc;
  cc.ListenAddr = "127.0.0.1:0";
  cc.DestinationAddr = server->Addr();
  cc.Password = "bench";
  auto [client, err2] = Server::NewServer(cc);
  if (err2 || client->Start()) {
    state.SkipWithError("client start failed");
    return;
  }
  const std::string addr = client->Addr();
  RunEcho(state, std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Without a deadline a shutdown cannot fail.
  (void)client->Shutdown();
  (void)server->Shutdown();
}
BENCHMARK(BM_PipeEcho)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tervane::pipe
