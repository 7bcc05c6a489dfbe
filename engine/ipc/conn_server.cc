#include "engine/ipc/conn_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/run_caught.h"

namespace tervane::ipc {

struct ConnServer::Conn {
  uint64_t id;
  int fd;
  std::string in;       // unread input
  std::string out;      // answer not yet sent
  size_t out_off = 0;    // bytes of out already sent
  size_t resume = 0;    // Frame's progress in the current operation
  bool eof = false;     // the client sent all it will send
  bool busy = false;    // a worker serves its operation
  bool closing = false; // close once out is sent
};

namespace {

// Input is read in pieces of this size; one connection reads at most
// kReadRound per poll round so that a fast sender cannot starve the others.
constexpr size_t kReadChunk = size_t{64} << 10;
constexpr size_t kReadRound = size_t{1} << 20;
// Buffers larger than this are given back once their operation is done.
constexpr size_t kKeepCapacity = size_t{64} << 10;

void Shrink(std::string& s) {
  if (s.capacity() > kKeepCapacity && s.size() <= kKeepCapacity) s.shrink_to_fit();
}

}  // namespace

Error ConnServer::Start(Options opts, std::unique_ptr<ConnServer>* out) {
  int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) return Error::FromErrno("eventfd", errno);
  std::unique_ptr<ConnServer> s(new ConnServer(std::move(opts), wfd));
  const int want = std::max(1, s->opts_.workers);
  for (int i = 0; i < want; i++) {
    try {
      s->workers_.emplace_back([p = s.get()] { p->WorkerLoop(); });
    } catch (const std::system_error& e) {
      if (s->opts_.log) s->opts_.log(fmt::format("UAPI: cannot start worker {} of {}: {}", i + 1, want, e.what()));
      break;
    }
  }
  if (s->workers_.empty()) return Error::New("UAPI: no worker thread could be started");
  try {
    s->poller_ = std::thread([p = s.get()] { p->PollLoop(); });
  } catch (const std::system_error& e) {
    return Errorf("UAPI: cannot start the connection thread: {}", e.what());  // destructor joins the workers
  }
  *out = std::move(s);
  return Error();
}

ConnServer::ConnServer(Options opts, int wake_fd) : opts_(std::move(opts)), wake_fd_(wake_fd) {}

ConnServer::~ConnServer() {
  {
    MutexLock l(mu_);
    stopping_ = true;
  }
  jobs_cv_.NotifyAll();
  Wake();
  if (poller_.joinable()) poller_.join();
  for (auto& w : workers_) w.join();
  for (auto& c : conns_) ::close(c->fd);
  MutexLock l(mu_);
  for (int fd : new_conns_) ::close(fd);
  ::close(wake_fd_);
}

void ConnServer::Wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void ConnServer::Add(int fd) {
  {
    MutexLock l(mu_);
    if (!stopping_ && open_ < opts_.max_conns) {
      open_++;
      new_conns_.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    if (opts_.log) {
      opts_.log(fmt::format("UAPI: {} control connections open, the limit: closing a new one", opts_.max_conns));
    }
    ::close(fd);
    return;
  }
  Wake();
}

int ConnServer::Connections() {
  MutexLock l(mu_);
  return open_;
}

void ConnServer::WorkerLoop() {
  for (;;) {
    Job job;
    {
      MutexLock l(mu_);
      while (!stopping_ && jobs_.empty()) jobs_cv_.Wait(mu_);
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Done d{job.id, std::string(), true};
    Error err = RunCaught("UAPI: control operation", [&] {
      d.keep = opts_.serve(job.op, &d.out);
      return Error();
    });
    if (err) {
      // The protocol answers its own failures; this is what it could not.
      if (opts_.log) opts_.log(fmt::format("{}: closing the connection", err));
      d.keep = false;
      d.out.clear();
    }
    {
      MutexLock l(mu_);
      done_.push_back(std::move(d));
    }
    Wake();
  }
}

void ConnServer::TakeNew() {
  std::vector<int> fds;
  {
    MutexLock l(mu_);
    fds.swap(new_conns_);
  }
  for (int fd : fds) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      if (opts_.log) opts_.log(fmt::format("UAPI: control connection: fcntl: {}", std::strerror(errno)));
      ::close(fd);
      MutexLock l(mu_);
      open_--;
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    conns_.push_back(std::move(c));
  }
}

void ConnServer::TakeDone() {
  std::vector<Done> done;
  {
    MutexLock l(mu_);
    done.swap(done_);
  }
  for (Done& d : done) {
    for (auto& c : conns_) {
      if (c->id != d.id) continue;
      c->busy = false;
      c->out = std::move(d.out);
      c->out_off = 0;
      if (!d.keep) c->closing = true;
      break;
    }
  }
}

void ConnServer::ReadConn(Conn& c) {
  size_t round = 0;
  while (!c.eof && round < kReadRound) {
    if (c.in.size() >= opts_.max_operation || buffered_ >= opts_.max_buffered) {
      if (opts_.log) {
        opts_.log(fmt::format("UAPI: control connection holds {} bytes of input (limits {} per operation, {} in "
                              "all): closing it",
                              c.in.size(), opts_.max_operation, opts_.max_buffered));
      }
      c.closing = true;
      c.out.clear();
      return;
    }
    size_t old = c.in.size();
    c.in.resize(old + kReadChunk);
    ssize_t n = ::recv(c.fd, c.in.data() + old, kReadChunk, 0);
    c.in.resize(old + size_t(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      buffered_ += size_t(n);
      round += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of input, or a broken connection: what is complete is served.
    c.eof = true;
  }
}

void ConnServer::WriteConn(Conn& c) {
  while (c.out_off < c.out.size()) {
    // MSG_NOSIGNAL: a client that went away must not end the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.closing = true;  // the client is gone: nothing more to send
    c.out.clear();
    c.out_off = 0;
    return;
  }
  c.out.clear();
  c.out_off = 0;
  Shrink(c.out);
}

void ConnServer::Dispatch(Conn& c) {
  if (c.busy || c.closing || !c.out.empty()) return;
  size_t n = opts_.frame(c.in, c.eof, &c.resume);
  if (n == kClose) {
    c.closing = true;
    return;
  }
  if (n == kNeedMore) {
    if (c.eof) c.closing = true;
    return;
  }
  n = std::min(n, c.in.size());
  Job job{c.id, c.in.substr(0, n)};
  c.in.erase(0, n);
  buffered_ -= n;
  Shrink(c.in);
  c.resume = 0;
  c.busy = true;
  {
    MutexLock l(mu_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.NotifyOne();
}

void ConnServer::FailConn(Conn& c, const Error& err) {
  // Memory for this connection's buffers could not be had: it goes, the
  // others stay.
  if (opts_.log) opts_.log(fmt::format("{}: closing it", err));
  buffered_ -= c.in.size();
  std::string().swap(c.in);
  std::string().swap(c.out);
  c.out_off = 0;
  c.closing = true;
}

void ConnServer::PollLoop() {
  std::vector<pollfd> pfds;
  for (;;) {
    {
      MutexLock l(mu_);
      if (stopping_) return;
    }
    TakeNew();
    TakeDone();
    // Serve what is complete, then drop what is finished.
    for (auto& c : conns_) {
      Error err = RunCaught("UAPI: control connection", [&] {
        WriteConn(*c);
        Dispatch(*c);
        return Error();
      });
      if (err) FailConn(*c, err);
    }
    size_t closed = 0;
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = **it;
      if (c.closing && !c.busy && c.out.empty()) {
        buffered_ -= c.in.size();  // FailConn left it empty
        ::close(c.fd);
        it = conns_.erase(it);
        closed++;
      } else {
        ++it;
      }
    }
    if (closed > 0) {
      MutexLock l(mu_);
      open_ -= int(closed);
    }

    pfds.clear();
    pfds.push_back({wake_fd_, POLLIN, 0});
    for (auto& c : conns_) {
      // Input is taken only while nothing is being answered: a client
      // that does not read its answers is not read either.
      short ev = 0;
      if (!c->eof && !c->closing && !c->busy && c->out.empty()) ev |= POLLIN;
      if (c->out_off < c->out.size()) ev |= POLLOUT;
      // fd -1: not watched (a hung-up socket would report POLLHUP forever).
      pfds.push_back({ev != 0 ? c->fd : -1, ev, 0});
    }
    int r = ::poll(pfds.data(), pfds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (opts_.log) opts_.log(fmt::format("UAPI: poll: {}", std::strerror(errno)));
      return;
    }
    if (pfds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);  // EAGAIN: another round drained it
    }
    for (size_t i = 1; i < pfds.size(); i++) {
      Conn& c = *conns_[i - 1];
      Error err = RunCaught("UAPI: control connection", [&] {
        if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadConn(c);
        if (pfds[i].revents & POLLOUT) WriteConn(c);
        return Error();
      });
      if (err) FailConn(c, err);
    }
  }
}

}  // namespace tervane::ipc
