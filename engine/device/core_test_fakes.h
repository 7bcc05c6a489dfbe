// Test doubles for the device's platform windows: a TUN device with
// scriptable MTU and events, a bind that opens without sockets and records
// what is sent, and a logger that keeps its lines. For tests only.
//
// Thread-safety: all fakes are thread-safe.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "engine/conn/conn.h"
#include "engine/device/logger.h"
#include "engine/tun/tun.h"

namespace tervane::device::core_fakes {

// LogCapture keeps every line; verbose lines as they are, error lines too
// (Errors() lists the error channel only).
class LogCapture {
 public:
  Logger logger() {
    return Logger{.verbose = [this](std::string_view l) { Add(l, false); },
                  .error = [this](std::string_view l) { Add(l, true); }};
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }
  int Count(std::string_view line) {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // WaitFor waits (generously) until `line` has been logged `n` times.
  bool WaitFor(std::string_view line, int n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      return std::count(lines_.begin(), lines_.end(), line) >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
    errors_.clear();
  }

 private:
  void Add(std::string_view line, bool error) {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
    if (error) errors_.emplace_back(line);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
};

class FakeTun : public tun::Device {
 public:
  explicit FakeTun(int batch = 1, int mtu = 1420) : batch_(batch), mtu_{mtu, Error()} {}

  int BatchSize() override { return batch_; }
  Error Close() override {
    closed_.Notify();
    events_.Close();
    return Error();
  }
  BoundedQueue<tun::Event>& Events() override { return events_; }
  int File() override { return -1; }
  tun::MTUResult MTU() override {
    std::lock_guard<std::mutex> l(mu_);
    return mtu_;
  }
  tun::NameResult Name() override { return {"utun9", Error()}; }
  tun::IOResult Read(std::span<const std::span<uint8_t>>, std::span<int>, int) override {
    closed_.Wait();
    return {0, tun::ErrClosed()};
  }
  tun::IOResult Write(std::span<const std::span<uint8_t>> bufs, int) override {
    return {static_cast<int>(bufs.size()), Error()};
  }

  void SetMTU(int mtu, Error err = Error()) {
    std::lock_guard<std::mutex> l(mu_);
    mtu_ = {mtu, err};
  }
  void Send(tun::Event e) { events_.Put(e); }

 private:
  const int batch_;
  std::mutex mu_;
  tun::MTUResult mtu_;
  BoundedQueue<tun::Event> events_{64};
  Signal closed_;
};

// FakeBind opens two receive functions ("v4", "v6") that wait until the
// bind closes. Ports in busy fail to open with EADDRINUSE; port 0 gets
// 40000, 40001, ... Sends are recorded.
class FakeBind : public conn::Bind {
 public:
  explicit FakeBind(int batch = 128) : batch_(batch) {}

  int BatchSize() override { return batch_; }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (open_) closes++;
    open_ = false;
    cv_.notify_all();
    return close_err;
  }
  std::string GetOffloadInfo() override {
    return "ipv4TxOffload: false, ipv4RxOffload: false\nipv6TxOffload: false, ipv6RxOffload: false";
  }
  conn::OpenResult Open(uint16_t port) override {
    std::lock_guard<std::mutex> l(mu_);
    if (open_) return {{}, 0, conn::ErrBindAlreadyOpen()};
    if (busy.count(port)) return {{}, 0, Error::FromErrno("listen udp4", EADDRINUSE)};
    opens++;
    open_ = true;
    last_open_port = port;
    bound_port = port != 0 ? port : next_port_++;
    int gen = ++generation_;
    conn::OpenResult r;
    for (const char* name : {"v4", "v6"}) {
      conn::ReceiveFunc fn;
      fn.name = name;
      fn.fn = [this, gen](std::span<const std::span<uint8_t>>, std::span<int>,
                          std::span<std::shared_ptr<conn::Endpoint>>) -> conn::RecvResult {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !open_ || generation_ != gen; });
        return {0, conn::ErrNetClosed()};
      };
      r.fns.push_back(std::move(fn));
    }
    r.port = bound_port;
    return r;
  }
  conn::EndpointResult ParseEndpoint(std::string_view text) override {
    return conn::ParseStdNetEndpoint(text);
  }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& ep) override {
    std::unique_lock<std::mutex> l(mu_);
    if (block_sends_) {
      // As a send waiting for room in a full socket buffer.
      blocked_++;
      cv_.notify_all();
      cv_.wait(l, [&] { return !block_sends_; });
      blocked_--;
    }
    if (send_err) return send_err;
    for (const auto& b : bufs) sent.emplace_back(b.begin(), b.end());
    sent_to.push_back(ep.DstToString());
    return Error();
  }
  Error SetMark(uint32_t mark) override {
    std::lock_guard<std::mutex> l(mu_);
    marks.push_back(mark);
    return mark_err;
  }

  bool IsOpen() {
    std::lock_guard<std::mutex> l(mu_);
    return open_;
  }

  // BlockSends makes every later Send wait until ReleaseSends; WaitBlocked
  // waits (generously) until n sends are waiting.
  void BlockSends() {
    std::lock_guard<std::mutex> l(mu_);
    block_sends_ = true;
  }
  void ReleaseSends() {
    std::lock_guard<std::mutex> l(mu_);
    block_sends_ = false;
    cv_.notify_all();
  }
  bool WaitBlocked(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return blocked_ >= n; });
  }

  // Inspect and script under Lock() (or before the device runs).
  std::mutex& mu() { return mu_; }
  std::set<uint16_t> busy;
  Error close_err, send_err, mark_err;
  int opens = 0, closes = 0;
  uint16_t last_open_port = 0, bound_port = 0;
  std::vector<uint32_t> marks;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> sent_to;

 private:
  const int batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool block_sends_ = false;
  int blocked_ = 0;
  int generation_ = 0;
  uint16_t next_port_ = 40000;
};

}  // namespace tervane::device::core_fakes
