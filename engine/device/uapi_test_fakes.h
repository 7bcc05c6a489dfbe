// In-memory TUN device and UDP bind for configuration tests and the fuzz
// target: nothing leaves the process. Thread-safe.
#pragma once

#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/tun/tun.h"

namespace tervane::device::testing {

// A TUN device whose Read waits until Close and whose Write drops packets.
class FakeTun : public tun::Device {
 public:
  int BatchSize() override { return 1; }
  Error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return Error();
      closed_ = true;
    }
    cv_.notify_all();
    events_.Close();
    return Error();
  }
  BoundedQueue<tun::Event>& Events() override { return events_; }
  int File() override { return -1; }
  tun::MTUResult MTU() override { return {1420, Error()}; }
  tun::NameResult Name() override { return {"utun-fake", Error()}; }
  tun::IOResult Read(std::span<const std::span<uint8_t>>, std::span<int>, int) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return {0, tun::ErrClosed()};
  }
  tun::IOResult Write(std::span<const std::span<uint8_t>> bufs, int) override {
    return {int(bufs.size()), Error()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  BoundedQueue<tun::Event> events_{16};
};

// State of a FakeBind that a test keeps after handing the bind to a device.
struct FakeBindState {
  std::mutex mu;
  std::set<uint16_t> busy_ports;  // Open on one of these fails with EADDRINUSE
  std::atomic<uint32_t> mark{0};
  std::atomic<int> sent{0};
};

// A bind that opens no socket: its receive function waits until Close.
class FakeBind : public conn::Bind {
 public:
  explicit FakeBind(std::shared_ptr<FakeBindState> st = std::make_shared<FakeBindState>())
      : st_(std::move(st)) {}
  int BatchSize() override { return 1; }
  Error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = false;
      gen_++;
    }
    cv_.notify_all();
    return Error();
  }
  std::string GetOffloadInfo() override { return ""; }
  conn::OpenResult Open(uint16_t port) override {
    conn::OpenResult r;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      if (st_->busy_ports.count(port)) {
        r.err = Error::FromErrno("listen udp4 :" + std::to_string(port), EADDRINUSE);
        return r;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (open_) {
        r.err = conn::ErrBindAlreadyOpen();
        return r;
      }
      open_ = true;
    }
    r.port = port == 0 ? 40000 : port;
    conn::ReceiveFunc fn;
    fn.name = "v4";
    uint64_t gen;
    {
      std::lock_guard<std::mutex> l(mu_);
      gen = gen_;
    }
    fn.fn = [this, gen](std::span<const std::span<uint8_t>>, std::span<int>,
                        std::span<std::shared_ptr<conn::Endpoint>>) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return gen_ != gen; });
      return conn::RecvResult{0, conn::ErrNetClosed()};
    };
    r.fns.push_back(std::move(fn));
    return r;
  }
  conn::EndpointResult ParseEndpoint(std::string_view text) override { return conn::ParseStdNetEndpoint(text); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint&) override {
    st_->sent.fetch_add(int(bufs.size()), std::memory_order_relaxed);
    return Error();
  }
  Error SetMark(uint32_t mark) override {
    st_->mark.store(mark, std::memory_order_relaxed);
    return Error();
  }

 private:
  std::shared_ptr<FakeBindState> st_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint64_t gen_ = 0;  // bumped by Close; wakes the receive functions of that open
};

inline std::unique_ptr<Device> NewFakeDevice(std::shared_ptr<FakeBindState> st = nullptr,
                                             Logger log = DiscardLogger()) {
  if (st == nullptr) st = std::make_shared<FakeBindState>();
  return NewDevice(std::make_unique<FakeTun>(), std::make_unique<FakeBind>(std::move(st)), std::move(log), true);
}

}  // namespace tervane::device::testing
