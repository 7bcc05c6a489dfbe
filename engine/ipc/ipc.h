// The engine's control socket: a unix-domain stream socket named
// "<dir>/<interface>.sock", served until the listener is closed or the file
// is deleted. The configuration protocol's error codes are in errors.h.
//
// Thread safety: UAPIOpen changes the process umask for the duration of its
// listen calls (files other threads create meanwhile get the restrictive
// mask too). A UAPIListener is safe for concurrent use; Accept is meant to
// be called from one task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/ipc/errors.h"

namespace tervane::rwcancel {
class CancellableFd;
}

namespace tervane::ipc {

// The default socket directory.
inline constexpr std::string_view kDefaultSocketDirectory = "/var/run/pelnor";

// SocketDirectory: kDefaultSocketDirectory (the daemon passes its setting
// to the overloads that take a directory).
std::string SocketDirectory();
// SocketPath: "<dir>/<name>.sock".
std::string SocketPath(std::string_view dir, std::string_view name);

// ErrSocketInUse: "unix socket in use" (a live server answers on the path).
const Error& ErrSocketInUse();
// ErrNotExist: "file does not exist"; the error Accept returns after the
// socket file was deleted Is() this.
const Error& ErrNotExist();
// ErrListenerClosed: the closed-connection sentinel (base ErrNetClosed); Accept after Close.
const Error& ErrListenerClosed();

struct OpenResult {
  int fd = -1;  // listening socket, close-on-exec; owned by the caller
  Error err;
};

// UAPIOpen creates `dir` (with parents, mode 0755) and listens on
// SocketPath(dir, name) with owner-only access. A stale socket file (no
// server answers) is removed first; a live one gives ErrSocketInUse.
OpenResult UAPIOpen(std::string_view name, std::string_view dir);
inline OpenResult UAPIOpen(std::string_view name) { return UAPIOpen(name, SocketDirectory()); }

struct AcceptResult {
  int fd = -1;  // connected stream socket, close-on-exec; owned by the caller
  Error err;
};

struct ListenResult;
ListenResult UAPIListen(std::string_view name, int fd, std::string_view dir);

// UAPIListener serves the socket made by UAPIOpen: an accept task queues
// connections and a watcher task ends the service when the socket file
// disappears.
class UAPIListener {
 public:
  ~UAPIListener();
  UAPIListener(const UAPIListener&) = delete;
  UAPIListener& operator=(const UAPIListener&) = delete;

  // Accept waits for a connection or an error. After the socket file was
  // removed it returns an error that Is(ErrNotExist()); after Close,
  // ErrListenerClosed.
  AcceptResult Accept();
  // Close stops both tasks, closes the socket and removes its file (unless
  // the path now holds another file). Later calls return no error.
  Error Close();
  // Addr: the socket's path.
  const std::string& Addr() const { return path_; }

 private:
  friend ListenResult UAPIListen(std::string_view, int, std::string_view);
  UAPIListener(std::string path, std::string dir, std::shared_ptr<rwcancel::CancellableFd> listener,
               std::shared_ptr<rwcancel::CancellableFd> watch, unsigned long dev, unsigned long ino);

  // Starts the two tasks; fails (without ending the process) when a
  // thread cannot be had.
  Error Start();
  void RoutineAccept();
  void RoutineWatch();
  // Hand-off slots between the tasks and Accept (capacity 1 each, like two
  // queues: a second reporter waits until Accept took the first).
  bool PutConn(int fd);
  bool PutErr(Error err);

  // Constant after construction.
  const std::string path_;
  const std::string dir_;
  const std::shared_ptr<rwcancel::CancellableFd> listener_;
  const std::shared_ptr<rwcancel::CancellableFd> watch_;  // inotify on dir_
  // Identity of our socket file, so that Close never removes a file that
  // another server put at the path after ours was deleted.
  const unsigned long file_dev_;
  const unsigned long file_ino_;

  Mutex mu_;  // leaf
  CondVar cv_;  // any of the fields below changed
  std::optional<int> connNew_ TV_GUARDED_BY(mu_);
  std::optional<Error> connErr_ TV_GUARDED_BY(mu_);
  Error last_err_ TV_GUARDED_BY(mu_);  // returned again once both tasks ended
  int live_tasks_ TV_GUARDED_BY(mu_) = 0;
  bool closed_ TV_GUARDED_BY(mu_) = false;

  std::thread accept_task_;
  std::thread watch_task_;
};

struct ListenResult {
  std::unique_ptr<UAPIListener> listener;
  Error err;
};

// UAPIListen takes ownership of `fd` (a listening socket from UAPIOpen for
// the same name and directory; closed on failure) and starts serving it.
ListenResult UAPIListen(std::string_view name, int fd, std::string_view dir);
inline ListenResult UAPIListen(std::string_view name, int fd) { return UAPIListen(name, fd, SocketDirectory()); }

}  // namespace tervane::ipc
