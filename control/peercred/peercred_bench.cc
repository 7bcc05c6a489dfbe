// What the console-users check costs per connection: one socket-diagnostics
// lookup of a loopback client, against the accept it follows (the anchor:
// connect + accept + close of a loopback TCP connection).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include "control/peercred/peercred.h"

namespace {

// A loopback listener with one connection at a time. Connect fills both descriptors and both
// addresses; Close has to follow each Connect, as the destructor closes only the listener.
struct Pair {
  int listener, client, server;
  sockaddr_storage self{}, peer{};
  Pair() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one; getsockname reads it back for Connect
    // to use.
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 64);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    addr = a;
  }
  ~Pair() { close(listener); }
  void Connect() {
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server = accept(listener, nullptr, nullptr);
    socklen_t sl = sizeof self, pl = sizeof peer;
    getsockname(server, reinterpret_cast<sockaddr*>(&self), &sl);
    getpeername(server, reinterpret_cast<sockaddr*>(&peer), &pl);
  }
  void Close() {
    close(client);
    close(server);
  }
  sockaddr_in addr{};
};

void BM_ConnectAcceptClose(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    p.Connect();
    p.Close();
  }
}
BENCHMARK(BM_ConnectAcceptClose);

// The connection is made once, outside the loop, so that only the lookup is timed. It stays open
// until the loop ends, or there would be no client socket to find.
void BM_TcpPeerUid(benchmark::State& state) {
  Pair p;
  p.Connect();
  uid_t uid;
  for (auto _ : state) {
    if (tervane::peercred::TcpPeerUid(p.self, p.peer, &uid)) state.SkipWithError("lookup failed");
  }
  p.Close();
}
BENCHMARK(BM_TcpPeerUid);

}  // namespace
