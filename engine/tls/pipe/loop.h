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

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/loop_thread.h"
#include "base/thread_annotations.h"
#include "engine/conn/conn.h"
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
      MutexLock l(mu_);
      ++count_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
      MutexLock l(mu_);
      if (--count_ == 0) cv_.notify_all();
    });
  }
  // WaitUntil returns false when the deadline passed first.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    MutexLock l(mu_);
    auto idle = [&]() TV_REQUIRES(mu_) { return count_ == 0; };
    if (!deadline) {
      cv_.wait(mu_, idle);
      return true;
    }
    return cv_.wait_until(mu_, *deadline, idle);
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;  // count_ reached 0 (waits on mu_)
  int count_ TV_GUARDED_BY(mu_) = 0;
};

// DialThread runs the blocking dials of a client one after another, off
// the loop. Thread-safe.
class DialThread {
 public:
  DialThread() : thread_([this] { Run(); }) {}
  ~DialThread() {
    {
      MutexLock l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> job) {
    {
      MutexLock l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock l(mu_);
        cv_.wait(mu_, [&]() TV_REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  Mutex mu_;
  std::condition_variable_any cv_;  // a job or stop_ (waits on mu_)
  std::deque<std::function<void()>> jobs_ TV_GUARDED_BY(mu_);
  bool stop_ TV_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

struct ServerSession;
struct Link;

struct Server::Loop {
  explicit Loop(Server& s) : server(s), sweep(io), accept_retry(io) {}

  Server& server;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls};
  Tasks tasks;
  std::optional<DialThread> dials;  // client mode
  std::thread thread;
  // Engine mode: held by whoever runs the loop (the loop thread, the
  // engine's receive task, or a Shutdown when neither does), so one thread
  // runs it at a time. (It guards the loop-only state below, which on_loop
  // checks at run time: the analysis cannot follow a lock handed from
  // TakeLoop to ReleaseLoop.)
  Mutex run_mu;
  // Who runs the loop now: entered by whoever starts running it (holding
  // run_mu in engine mode), left before it lets go. Loop-only entry points
  // assert it.
  LoopThread on_loop;
  // Engine mode: the receive task wants the loop; the loop thread lets go
  // after its current handler and waits on hand_cv until it is released
  // (hand_mu guards nothing else; relaxed reads between handlers are
  // ordered by run_mu).
  std::atomic<bool> engine_wants{false};
  std::atomic<bool> stop_thread{false};
  Mutex hand_mu;
  std::condition_variable_any hand_cv;  // waits on hand_mu
  void RunEngineLoopThread();

  // Everything below is used on the loop thread only.
  std::optional<tcp::acceptor> acceptor;        // server mode
  std::optional<asio::ip::udp::socket> front;   // client mode
  UdpAddr front_addr;
  RecvBatch rx;
  asio::steady_timer sweep;
  asio::steady_timer accept_retry;
  bool running = false;
  UpgradeParams upgrade;
  std::list<std::shared_ptr<Connection>> pending;
  std::set<std::shared_ptr<ServerSession>> sessions;
  // Client links by sender (the engine's endpoint in engine mode). Shared
  // with the engine's senders, which open links; links_mu is a leaf taken
  // before a link's own lock.
  Mutex links_mu;
  std::map<std::string, std::shared_ptr<Link>> links TV_GUARDED_BY(links_mu);
  bool links_open TV_GUARDED_BY(links_mu) = false;  // links may be opened
  LogLimiter accept_log{std::chrono::seconds(10)};
  LogLimiter send_log{std::chrono::seconds(10)};

  void Begin();
  void StopAll();
  void Accept(std::shared_ptr<void> token);
  void OnAccepted(tcp::socket s);
  // Drops the pending connection (from `source`, when given) that has gone
  // longest without progress.
  void EvictPending(const std::string* source);
  void OnUpgraded(const std::shared_ptr<Connection>& c, Error err, std::string leftover);
  void ArmFront(std::shared_ptr<void> token);
  void OnFrontReadable();
  void ArmSweep();
  void OnSweep();
  // Per side (server_side.cc, client_side.cc): end every relay, close the
  // idle ones.
  void EndSessions();
  void SweepSessions(std::chrono::steady_clock::time_point now);
  void EndLinks();
  void SweepLinks(std::chrono::steady_clock::time_point now);
  // Engine mode: the datagrams handler of a connection whose datagrams come
  // from `from`; it pauses the connection while the inbox is full.
  std::function<bool(Connection::Datagrams)> EngineDelivery(const std::shared_ptr<Connection>& c,
                                                            std::shared_ptr<conn::Endpoint> from);
  // Engine mode, client side (client_side.cc): SendDatagrams.
  Error SendFromEngine(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& to);
};

}  // namespace tervane::pipe
