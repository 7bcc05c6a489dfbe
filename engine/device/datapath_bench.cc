// Throughput of the whole data path: 1420-byte IPv4 packets from one
// device's TUN side to another's, through real UDP sockets on 127.0.0.1 (TUN
// reader, staging, encryption workers, sequential sender, bind, receive task,
// decryption workers, sequential receiver). The TUN devices are in memory: the
// sender's produces packets on demand, the receiver's counts what arrives.
//
// Run: build-*/engine/device/datapath_bench [--benchmark_min_time=2]
// Logging is discarded: the engine's verbose per-datagram lines would
// otherwise measure the log sink.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/tun/tun.h"

namespace tervane::device {
namespace {

constexpr size_t kPacketSize = 1420;

// BenchTun hands out copies of one packet, as many as it has credits for,
// and counts the packets the engine writes to it.
class BenchTun : public tun::Device {
 public:
  BenchTun(const uint8_t src[4], const uint8_t dst[4]) {
    std::memset(packet_, 0x5a, sizeof packet_);
    packet_[0] = 0x45;
    packet_[2] = uint8_t(kPacketSize >> 8);
    packet_[3] = uint8_t(kPacketSize & 0xff);
    std::memcpy(packet_ + 12, src, 4);
    std::memcpy(packet_ + 16, dst, 4);
  }
  void AddCredits(int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    credits_ += n;
    cv_.notify_all();
  }
  bool WaitReceived(int64_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(2), [&] { return received_ >= n; });
  }
  int64_t Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }

  int BatchSize() override { return 1; }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    events_.Close();
    return Error();
  }
  BoundedQueue<tun::Event>& Events() override { return events_; }
  int File() override { return -1; }
  tun::MTUResult MTU() override { return {int(kPacketSize), Error()}; }
  tun::NameResult Name() override { return {"bench0", Error()}; }
  tun::IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return closed_ || credits_ > 0; });
      if (closed_) return {0, tun::ErrClosed()};
      credits_--;
    }
    std::memcpy(bufs[0].data() + offset, packet_, kPacketSize);
    sizes[0] = int(kPacketSize);
    return {1, Error()};
  }
  tun::IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) override {
    std::lock_guard<std::mutex> l(mu_);
    received_ += int64_t(bufs.size());
    cv_.notify_all();
    return {int(bufs.size()), Error()};
  }

 private:
  uint8_t packet_[kPacketSize];
  BoundedQueue<tun::Event> events_{16};
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t credits_ = 0;
  int64_t received_ = 0;
  bool closed_ = false;
};

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Check stops the benchmark on a set-up failure: a figure measured on a
// half-configured device would mislead.
void Check(const Error& err) {
  if (err) {
    fprintf(stderr, "set-up failed: %s\n", err.message().c_str());
    abort();
  }
}

struct BenchNode {
  BenchNode(const uint8_t self_addr[4], const uint8_t peerAddr[4]) {
    Check(newPrivateKey(&sk));
    auto t = std::make_unique<BenchTun>(self_addr, peerAddr);
    tun = t.get();
    dev = NewDevice(std::move(t), conn::NewStdNetBind(), getenv("BENCH_LOG") ? DefaultLogger() : Logger{}, true);
    Check(dev->IpcSet("private_key=" + Hex(sk.data(), 32) + "\nlisten_port=0\n"));
    Check(dev->Up());
    std::string get;
    Check(dev->IpcGet(&get));
    port = uint16_t(std::stoi(get.substr(get.find("listen_port=") + 12)));
  }
  NoisePrivateKey sk;
  BenchTun* tun;
  std::unique_ptr<Device> dev;
  uint16_t port = 0;
};

void BM_TwoDevicesLoopback(benchmark::State& state) {
  const uint8_t to_b[4] = {10, 0, 0, 2}, to_a[4] = {10, 0, 0, 1};
  BenchNode a(to_a, to_b), b(to_b, to_a);
  Check(a.dev->IpcSet("public_key=" + Hex(b.sk.publicKey().data(), 32) + "\nendpoint=127.0.0.1:" +
                      std::to_string(b.port) + "\nallowed_ip=10.0.0.2/32\n"));
  Check(b.dev->IpcSet("public_key=" + Hex(a.sk.publicKey().data(), 32) + "\nendpoint=127.0.0.1:" +
                      std::to_string(a.port) + "\nallowed_ip=10.0.0.1/32\n"));
  // Handshake first, so the loop measures transport only.
  a.tun->AddCredits(1);
  if (!b.tun->WaitReceived(1) && !b.tun->WaitReceived(1)) {
    state.SkipWithError("no handshake");
    return;
  }

  // Packets go in windows so the socket buffers do not overflow; what
  // loopback still drops is reported as "lost" (a window waits at most 2 s).
  const int64_t window = state.range(0);
  int64_t sent = 0;
  for (auto _ : state) {
    const int64_t before = b.tun->Received();
    a.tun->AddCredits(window);
    sent += window;
    b.tun->WaitReceived(before + window);
  }
  const int64_t received = b.tun->Received() - 1;
  state.counters["packets/s"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
  state.counters["Gbit/s"] =
      benchmark::Counter(double(received) * kPacketSize * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["lost"] = double(sent - received);
}
BENCHMARK(BM_TwoDevicesLoopback)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervane::device
