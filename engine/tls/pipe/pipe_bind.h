// The pipe as the engine's transport.
//
// PipeBind is a Bind with no socket: Open hands the engine one receive
// function, and Send gives each batch to the attached pipe's connection for
// the endpoint. The receive function takes the attached pipe's event loop
// over and keeps it: while no datagram is queued it runs the loop until a
// TLS read has put datagrams in the inbox, then whatever else the loop has
// ready (the next reads of a busy connection) until the batch is nearly
// full, and returns them. So in pipe mode
// a datagram goes from the engine's sender straight into a TLS connection,
// and from a TLS record into the engine's receive buffers on the thread
// that read it. The pipe's own loop thread runs the loop only while no
// receive function holds it (a new pipe before the engine's receive task
// has come to it, a closed bind).
//
// ModeBind is the device's bind: the UDP bind or the PipeBind, chosen at
// each Open (SetPipeMode), so a device switches between UDP and pipe mode
// at its next bind update.
//
// Thread-safety: both are safe for concurrent use as Bind (conn.h) is. A
// send that races a mode switch goes to the bind it read, which is closed
// by then, and fails like a send on a closed socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "engine/conn/conn.h"
#include "engine/tls/pipe/inbox.h"

namespace tervane::pipe {

class Server;

class PipeBind final : public conn::Bind {
 public:
  int BatchSize() override { return conn::IdealBatchSize; }
  Error Close() override;
  std::string GetOffloadInfo() override;
  // Open opens no socket. Port 0 picks a free TCP port (the server-side pipe
  // listens on the bound port).
  conn::OpenResult Open(uint16_t port) override;
  conn::EndpointResult ParseEndpoint(std::string_view text) override { return conn::ParseStdNetEndpoint(text); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& ep) override;
  Error SetMark(uint32_t) override { return Error(); }

  // Attach routes the engine's sends to `server` (null: to none) and lets
  // the receive function run its loop. The server must have been made with
  // UseEngine(inbox()). Stop a server (Shutdown) before detaching it: its
  // shutdown runs on the loop.
  void Attach(std::shared_ptr<Server> server);
  Inbox* inbox() { return &inbox_; }

 private:
  bool Attached(const Server* s) TV_EXCLUDES(mu_);
  conn::RecvResult Receive(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                           std::span<std::shared_ptr<conn::Endpoint>> eps);

  Inbox inbox_;
  // The server whose loop the receive function holds (its thread only).
  std::shared_ptr<Server> held_;
  // Lock order: a leaf, never held while a loop runs or a send starts.
  Mutex mu_;
  std::condition_variable_any changed_;  // attach or close
  bool open_ TV_GUARDED_BY(mu_) = false;
  std::shared_ptr<Server> server_ TV_GUARDED_BY(mu_);
};

class ModeBind final : public conn::Bind {
 public:
  explicit ModeBind(std::unique_ptr<conn::Bind> udp) : udp_(std::move(udp)), current_(udp_.get()) {}

  // SetPipeMode chooses what the next Open opens: the pipe or the UDP bind.
  void SetPipeMode(bool pipe) { pipe_next_.store(pipe, std::memory_order_relaxed); }
  PipeBind& pipe() { return pipe_; }
  // True when the pipe is what was opened last.
  bool PipeOpened() const { return current() == &pipe_; }

  int BatchSize() override { return current()->BatchSize(); }
  Error Close() override;
  std::string GetOffloadInfo() override { return current()->GetOffloadInfo(); }
  conn::OpenResult Open(uint16_t port) override;
  conn::EndpointResult ParseEndpoint(std::string_view text) override { return udp_->ParseEndpoint(text); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& ep) override {
    return current()->Send(bufs, ep);
  }
  Error SetMark(uint32_t mark) override { return current()->SetMark(mark); }
  int Lanes() override { return current()->Lanes(); }

 private:
  // Acquire pairs with the release store in Open: a sender that sees the
  // new bind sees it open.
  conn::Bind* current() const { return current_.load(std::memory_order_acquire); }

  const std::unique_ptr<conn::Bind> udp_;
  PipeBind pipe_;
  std::atomic<bool> pipe_next_{false};  // relaxed: read by Open only
  std::atomic<conn::Bind*> current_;   // the bind last opened
};

}  // namespace tervane::pipe
