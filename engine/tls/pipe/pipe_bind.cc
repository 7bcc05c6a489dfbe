#include "engine/tls/pipe/pipe_bind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/tls/pipe/server.h"

namespace tervane::pipe {

namespace {

// Datagrams of full size one TLS read brings at most (a read takes up to
// 64 KiB).
constexpr size_t kRoomForARead = 48;

// A TCP port free on every local address right now, for a pipe asked to
// listen on "any" port.
Error FreeTcpPort(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    err = Error::FromErrno("bind", errno);
  } else {
    *port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return err;
}

}  // namespace

conn::OpenResult PipeBind::Open(uint16_t port) {
  MutexLock l(mu_);
  if (open_) return {{}, 0, conn::ErrBindAlreadyOpen()};
  if (port == 0) {
    if (Error err = FreeTcpPort(&port)) return {{}, 0, err};
  }
  inbox_.Open();
  open_ = true;
  conn::ReceiveFunc fn;
  fn.name = "tls";
  fn.fn = [this](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                 std::span<std::shared_ptr<conn::Endpoint>> eps) { return Receive(bufs, sizes, eps); };
  return {{std::move(fn)}, port, Error()};
}

conn::RecvResult PipeBind::Receive(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                   std::span<std::shared_ptr<conn::Endpoint>> eps) {
  auto let_go = [&] {
    if (held_) held_->ReleaseLoop();
    held_.reset();
  };
  for (;;) {
    // The batch goes to the engine with the loop still held: between its
    // batches this task runs the loop, so reads, writes and the engine's
    // work on the datagrams take no hand-over between threads. (Handing
    // the loop to the loop thread to read ahead while the engine worked
    // cost both threads their polling for it back: a fifth more CPU per GB
    // and no more throughput.)
    if (const int n = inbox_.Take(bufs, sizes, eps); n > 0) return {n, Error()};
    std::shared_ptr<Server> s;
    bool open;
    {
      MutexLock l(mu_);
      s = server_;
      open = open_;
    }
    if (!open || s != held_) let_go();  // before waiting: its loop may have work
    if (!open) return {0, ErrNetClosed()};
    if (!s) {
      MutexLock l(mu_);
      while (open_ && !server_) changed_.wait(mu_);
      continue;
    }
    // While nothing is queued this task runs the loop itself (a read that
    // fills the inbox, a write, an accept, a timer), until datagrams come or
    // the server is replaced.
    if (held_ != s) {
      let_go();
      s->TakeLoop();
      held_ = s;
    }
    // The reads it runs store their datagrams straight into the engine's
    // buffers while nothing older is queued.
    inbox_.Direct(bufs, sizes, eps);
    while (inbox_.Empty() && Attached(s.get())) s->RunOne();
    // A busy connection has its next records on the socket already: what
    // the loop has ready fills the batch up, without waiting, so the
    // engine gets one large batch instead of one per read. A closed or
    // replaced bind stops it too: its inbox takes nothing, and a flood
    // would keep the loop ready for ever.
    while (inbox_.LentRoom() >= kRoomForARead && Attached(s.get()) && s->PollOne()) {
    }
    if (const int n = inbox_.Undirect(); n > 0) return {n, Error()};
  }
}

bool PipeBind::Attached(const Server* s) {
  MutexLock l(mu_);
  return open_ && server_.get() == s;
}

Error PipeBind::Close() {
  std::shared_ptr<Server> detached;
  {
    MutexLock l(mu_);
    open_ = false;
    detached = std::move(server_);
  }
  changed_.notify_all();
  if (detached) detached->Wake();
  inbox_.Close();
  return Error();
}

std::string PipeBind::GetOffloadInfo() {
  return "ipv4TxOffload: false, ipv4RxOffload: false\nipv6TxOffload: false, ipv6RxOffload: false";
}

void PipeBind::Attach(std::shared_ptr<Server> server) {
  std::shared_ptr<Server> old;
  {
    MutexLock l(mu_);
    old = std::move(server_);
    server_ = std::move(server);
  }
  changed_.notify_all();
  // The receive function may be waiting in the old loop.
  if (old) old->Wake();
}

Error PipeBind::Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& ep) {
  std::shared_ptr<Server> s;
  {
    MutexLock l(mu_);
    if (!open_) return ErrNetClosed();
    s = server_;
  }
  if (!s) return Error::New("no pipe is running");
  return s->SendDatagrams(bufs, ep);
}

Error ModeBind::Close() {
  Error err = udp_->Close();
  Error perr = pipe_.Close();
  return err ? err : perr;
}

conn::OpenResult ModeBind::Open(uint16_t port) {
  conn::Bind* next = pipe_next_.load(std::memory_order_relaxed) ? static_cast<conn::Bind*>(&pipe_) : udp_.get();
  conn::OpenResult r = next->Open(port);
  if (!r.err) current_.store(next, std::memory_order_release);
  return r;
}

}  // namespace tervane::pipe
