// ConnServer serves the control socket's connections without a thread per
// connection: one poll thread reads and writes every connection without
// blocking, cuts its input into complete operations (with the protocol's
// Frame), and hands each complete operation to one of a few worker threads
// (the protocol's Serve), whose answer the poll thread then sends. A client
// that connects and stays silent, or sends half an operation and stops,
// holds only its buffer: it never holds a worker or a lock. One operation
// per connection is served at a time, so answers keep their order, and the
// next one is taken only once the previous answer has been sent.
//
// Bounds: at most Options::max_conns connections (a further one is closed at
// once, with a log line), at most max_operation bytes of input per operation
// and max_buffered over all connections (a connection past either is closed,
// with a log line).
//
// Thread-safety: Add may be called from any thread. Frame runs on the poll
// thread, Serve on the workers (concurrently for different connections).
// The destructor stops the threads (waiting for operations being served)
// and closes every connection; it must not run on a worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace tervane::ipc {

class ConnServer {
 public:
  // Frame results besides a length.
  static constexpr size_t kNeedMore = 0;
  static constexpr size_t kClose = static_cast<size_t>(-1);

  struct Options {
    // Frame(in, eof, resume) looks at the start of a connection's unread
    // input: returns the length of its first complete operation, kNeedMore,
    // or kClose (close without serving). eof: no more input will come.
    // *resume is 0 for a new operation and kept between calls for it, so
    // that a long operation arriving in pieces is scanned once.
    std::function<size_t(std::string_view in, bool eof, size_t* resume)> frame;
    // Serve runs one operation and appends the answer to *out; false closes
    // the connection once *out has been sent.
    std::function<bool(std::string_view op, std::string* out)> serve;
    // One log line (the daemon's error channel).
    std::function<void(std::string_view)> log;
    int max_conns = 64;
    int workers = 2;
    size_t max_operation = size_t{64} << 20;
    size_t max_buffered = size_t{256} << 20;
  };

  // Start makes the poll thread and the workers. Fails when no thread can
  // be had (fewer workers than asked for are logged and used).
  static Error Start(Options opts, std::unique_ptr<ConnServer>* out);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Add hands a connected stream socket to the server, which owns it from
  // now on (also when it refuses it).
  void Add(int fd);

  // Connections is the number of open connections (tests, diagnostics).
  int Connections();

 private:
  struct Conn;
  struct Job {
    uint64_t id;
    std::string op;
  };
  struct Done {
    uint64_t id;
    std::string out;
    bool keep;
  };

  ConnServer(Options opts, int wake_fd);
  void PollLoop();
  void WorkerLoop();
  void Wake();
  // Poll-thread steps.
  void TakeNew();
  void TakeDone();
  void ReadConn(Conn& c);
  void WriteConn(Conn& c);
  void Dispatch(Conn& c);
  void FailConn(Conn& c, const Error& err);

  const Options opts_;
  const int wake_fd_;  // eventfd: new connections, finished operations, stop

  // Handed between Add, the workers and the poll thread. Leaf lock.
  Mutex mu_;
  std::vector<int> new_conns_ TV_GUARDED_BY(mu_);
  std::deque<Job> jobs_ TV_GUARDED_BY(mu_);
  std::vector<Done> done_ TV_GUARDED_BY(mu_);
  int open_ TV_GUARDED_BY(mu_) = 0;  // connections the poll thread holds or will
  bool stopping_ TV_GUARDED_BY(mu_) = false;
  CondVar jobs_cv_;

  // Poll thread only.
  std::vector<std::unique_ptr<Conn>> conns_;
  uint64_t next_id_ = 1;
  size_t buffered_ = 0;  // input bytes held over all connections

  std::vector<std::thread> workers_;
  std::thread poller_;
};

}  // namespace tervane::ipc
