// The event loop of a pipe server and what lives on it: the listener, the
// relays of either side, the bound on connections in their handshake, and
// the count of running work that Shutdown waits for. Private to the pipe's
// server files (server.cc, server_side.cc, client_side.cc).
//
// Thread-safety: Tasks and DialThread are thread-safe; everything else in
// Loop is used on the loop thread only, except the members set up before
// the thread starts (io, ssl, dials) and the listener that Start opens while
// the loop is idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "engine/tls/pipe/asio.h"
#include "engine/tls/pipe/connection.h"
#include "engine/tls/pipe/server.h"
#include "engine/tls/tunnel/log.h"
#include "engine/tls/udp/batch.h"

namespace tervane::pipe {

// Receive rounds per readiness event, so one busy socket cannot starve the
// loop.
inline constexpr int kRecvRounds = 8;

// Tasks counts the work a Shutdown waits for: every Token alive is one
// running piece (a connection, a pending operation, the accept loop).
// Thread-safe.
class Tasks {
 public:
  std::shared_ptr<void> Token() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++count_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard<std::mutex> l(mu_);
      if (--count_ == 0) cv_.notify_all();
    });
  }
  // WaitUntil returns false when the deadline passed first.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    auto idle = [&] { return count_ == 0; };
    if (!deadline) {
      cv_.wait(l, idle);
      return true;
    }
    return cv_.wait_until(l, *deadline, idle);
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

// DialThread runs the blocking dials of a client one after another, off
// the loop. Thread-safe.
class DialThread {
 public:
  DialThread() : thread_([this] { run(); }) {}
  ~DialThread() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

struct ServerSession;
struct Link;

struct Server::Loop {
  explicit Loop(Server& s) : server(s), sweep(io), acceptRetry(io) {}

  Server& server;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls};
  Tasks tasks;
  std::optional<DialThread> dials;  // client mode
  std::thread thread;

  // Everything below is used on the loop thread only.
  std::optional<tcp::acceptor> acceptor;        // server mode
  std::optional<asio::ip::udp::socket> front;   // client mode
  UdpAddr frontAddr;
  RecvBatch rx;
  asio::steady_timer sweep;
  asio::steady_timer acceptRetry;
  bool running = false;
  UpgradeParams upgrade;
  std::list<std::shared_ptr<Connection>> pending;
  std::set<std::shared_ptr<ServerSession>> sessions;
  std::map<std::string, std::shared_ptr<Link>> links;
  LogLimiter acceptLog{std::chrono::seconds(10)};
  LogLimiter sendLog{std::chrono::seconds(10)};

  void begin();
  void stopAll();
  void accept(std::shared_ptr<void> token);
  void onAccepted(tcp::socket s);
  void evictPending();
  void onUpgraded(const std::shared_ptr<Connection>& c, Error err, std::string leftover);
  void armFront(std::shared_ptr<void> token);
  void onFrontReadable();
  void armSweep();
  void onSweep();
  // Per side (server_side.cc, client_side.cc): end every relay, close the
  // idle ones.
  void endSessions();
  void sweepSessions(std::chrono::steady_clock::time_point now);
  void endLinks();
  void sweepLinks(std::chrono::steady_clock::time_point now);
};

}  // namespace tervane::pipe
