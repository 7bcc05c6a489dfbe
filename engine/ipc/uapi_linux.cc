// The control socket on Linux: the socket directory is watched with inotify.
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "engine/ipc/ipc.h"
#include "engine/rwcancel/cancellable_fd.h"

namespace tervane::ipc {

namespace {

using rwcancel::CancellableFd;

constexpr int kBacklog = 128;

// Restores the process umask when it goes out of scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Creates missing parents first by recursing on the part before the last slash: for
// "/var/run/pelnor" it tries "/var/run", then "/var", whose slash at index 0 ends the recursion.
// An existing path that is not a directory gives ENOTDIR.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir " + dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + dir, errno);
  return Error();
}

Error FillAddr(const std::string& path, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so a path may have at most 107: the zero left by memset
  // after the copy ends the string.
  if (path.size() >= sizeof sa->sun_path) return Errorf("socket path too long: {}", path);
  std::memcpy(sa->sun_path, path.data(), path.size());
  return Error();
}

Error ListenUnix(const std::string& path, int* out) {
  sockaddr_un sa;
  if (Error err = FillAddr(path, &sa)) return err;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, kBacklog) != 0) {
    int e = errno;
    close(fd);
    return Error::FromErrno("listen unix " + path, e);
  }
  *out = fd;
  return Error();
}

// True when a server accepts connections on `path`.
bool ServerAnswers(const std::string& path) {
  sockaddr_un sa;
  if (FillAddr(path, &sa)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file whose server is gone refuses the connection; a live server sees this probe as a
  // client that closes without sending anything.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string SocketDirectory() { return std::string(kDefaultSocketDirectory); }

std::string SocketPath(std::string_view dir, std::string_view name) {
  return fmt::format("{}/{}.sock", dir, name);
}

const Error& ErrSocketInUse() {
  static const Error e = Error::New("unix socket in use");
  return e;
}

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

const Error& ErrListenerClosed() { return ErrNetClosed(); }

OpenResult UAPIOpen(std::string_view name, std::string_view dir_view) {
  std::string dir(dir_view);
  // Done before the umask changes: under 077 the 0755 directories would come out as 0700.
  if (Error err = MkdirAll(dir, 0755)) return {-1, err};
  std::string path = SocketPath(dir, name);
  ScopedUmask mask(077);  // socket file accessible to its owner only
  int fd;
  // An Error is true when it holds a failure, so this is the success path. bind fails on an
  // existing file even if nobody listens there, hence the probe, the removal and the second try
  // below.
  if (!ListenUnix(path, &fd)) return {fd, Error()};
  if (ServerAnswers(path)) return {-1, ErrSocketInUse()};
  // ENOENT is let through so that the second ListenUnix reports the real cause: a 150-byte path
  // fails both tries, has no file to remove, and ends as "socket path too long".
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return {-1, Error::FromErrno("remove " + path, errno)};
  if (Error err = ListenUnix(path, &fd)) return {-1, err};
  return {fd, Error()};
}

ListenResult UAPIListen(std::string_view name, int fd, std::string_view dir_view) {
  std::string dir(dir_view);
  int accepting = 0;
  socklen_t len = sizeof accepting;
  // SO_ACCEPTCONN is nonzero only after listen, so one end of a socketpair is refused here instead
  // of failing later in accept4.
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) {
    int e = errno ? errno : EINVAL;
    close(fd);
    return {nullptr, Error::FromErrno("file listener", e)};
  }
  // accept4 must return EAGAIN when no client waits; RoutineAccept then lets RetryRead decide
  // between another try and stopping.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    return {nullptr, Error::FromErrno("fcntl", e)};
  }
  std::shared_ptr<CancellableFd> lsock;
  if (Error err = CancellableFd::Make(fd, &lsock)) return {nullptr, err};

  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) return {nullptr, Error::FromErrno("inotify_init1", errno)};
  // The directory is watched, not the file, for removals and renames of its entries and of itself.
  // Events for other files arrive too, so RoutineWatch checks the path after each read.
  if (inotify_add_watch(ifd, dir.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    int e = errno;
    close(ifd);
    return {nullptr, Error::FromErrno("inotify_add_watch " + dir, e)};
  }
  std::shared_ptr<CancellableFd> watch;
  if (Error err = CancellableFd::Make(ifd, &watch)) return {nullptr, err};

  std::string path = SocketPath(dir, name);
  struct stat st {};
  // If the file is already gone, the identity is recorded as 0/0 and the watcher's first check
  // reports the loss.
  if (lstat(path.c_str(), &st) != 0) st = {};
  std::unique_ptr<UAPIListener> l(
      new UAPIListener(path, dir, std::move(lsock), std::move(watch), st.st_dev, st.st_ino));
  if (Error err = l->Start()) return {nullptr, err};  // the destructor closes what was made
  return {std::move(l), Error()};
}

UAPIListener::UAPIListener(std::string path, std::string dir, std::shared_ptr<CancellableFd> listener,
                           std::shared_ptr<CancellableFd> watch, unsigned long dev, unsigned long ino)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      listener_(std::move(listener)),
      watch_(std::move(watch)),
      file_dev_(dev),
      file_ino_(ino) {}

Error UAPIListener::Start() {
  // A thread limit refuses the listener instead of ending the process.
  try {
    {
      MutexLock l(mu_);
      live_tasks_ = 1;
    }
    watch_task_ = std::thread([this] { RoutineWatch(); });
    {
      MutexLock l(mu_);
      live_tasks_ = 2;
    }
    accept_task_ = std::thread([this] { RoutineAccept(); });
  } catch (const std::system_error& e) {
    MutexLock l(mu_);
    live_tasks_--;
    return Errorf("cannot start the control socket's tasks: {}", e.what());
  }
  return Error();
}

// Close reports failures to remove the socket file; nobody is left to tell.
UAPIListener::~UAPIListener() { (void)Close(); }

// Returns true once the slot owns fd; on false the caller still owns it and must close it. While
// the slot is full the accept task waits here, and further clients queue in the kernel's backlog.
bool UAPIListener::PutConn(int fd) {
  MutexLock l(mu_);
  while (!(closed_ || !connNew_)) cv_.Wait(mu_);
  if (closed_) return false;
  connNew_ = fd;
  // The waiters share cv_ but wait for different conditions, so waking just one could pick a
  // thread that cannot go on.
  cv_.NotifyAll();
  return true;
}

bool UAPIListener::PutErr(Error err) {
  MutexLock l(mu_);
  while (!(closed_ || !connErr_)) cv_.Wait(mu_);
  if (closed_) return false;
  connErr_ = std::move(err);
  cv_.NotifyAll();
  return true;
}

AcceptResult UAPIListener::Accept() {
  MutexLock l(mu_);
  while (!(closed_ || connNew_ || connErr_ || live_tasks_ == 0)) cv_.Wait(mu_);
  // An error goes first: once the file is gone, no more connections.
  if (connErr_) {
    Error err = std::move(*connErr_);
    connErr_.reset();
    last_err_ = err;
    cv_.NotifyAll();
    return {-1, err};
  }
  if (closed_) return {-1, ErrListenerClosed()};
  if (connNew_) {
    int fd = *connNew_;
    connNew_.reset();
    cv_.NotifyAll();
    return {fd, Error()};
  }
  return {-1, last_err_ ? last_err_ : ErrListenerClosed()};
}

void UAPIListener::RoutineAccept() {
  for (;;) {
    int c;
    {
      // The Use covers only the accept: its scope ends before PutConn, which can wait as long as
      // nobody calls Accept.
      CancellableFd::Use use(*listener_);
      if (!use) {
        PutErr(ErrListenerClosed());
        break;
      }
      c = accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        int e = errno;
        if (e == ECONNABORTED) continue;
        Error err;
        if (listener_->RetryRead(e, "accept", ErrListenerClosed(), &err)) continue;
        PutErr(err);
        break;
      }
    }
    if (!PutConn(c)) {
      close(c);
      break;
    }
  }
  MutexLock l(mu_);
  live_tasks_--;
  cv_.NotifyAll();
}

void UAPIListener::RoutineWatch() {
  alignas(inotify_event) char buf[4096];
  Error failed;  // a read failure, reported after the file check below
  bool empty = false;
  for (;;) {
    // Checked before the first wait, so that a file removed between its
    // creation and the watch is noticed.
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
      PutErr(Wrapf(ErrNotExist(), "lstat {}: {}", path_, ErrNotExist()));
      break;
    }
    if (failed) {
      PutErr(failed);
      break;
    }
    if (empty) {
      PutErr(Error::New("inotify returned empty"));
      break;
    }
    CancellableFd::Use use(*watch_);
    if (!use) break;
    // The events are not parsed; a read only leads back to the lstat above. An event with the
    // longest file name takes 16 + 256 = 272 bytes, so one fits the buffer.
    ssize_t n = read(use.fd(), buf, sizeof buf);
    if (n < 0) {
      // Closing is no failure: the watch just ends (an empty error).
      if (watch_->RetryRead(errno, "inotify", Error(), &failed)) continue;
      // With failed set the loop goes round once more, so a removed file is reported as
      // ErrNotExist in preference to the read failure.
      if (!failed) break;
    } else if (n == 0) {
      empty = true;
    }
  }
  MutexLock l(mu_);
  live_tasks_--;
  cv_.NotifyAll();
}

Error UAPIListener::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return Error();
    // Set before the joins: a task waiting in PutConn or PutErr for a free slot wakes and gives
    // up, otherwise join would wait for an Accept that may never come.
    closed_ = true;
    cv_.NotifyAll();
  }
  Error err1 = watch_->Close();
  Error err3 = listener_->Close();
  if (accept_task_.joinable()) accept_task_.join();
  if (watch_task_.joinable()) watch_task_.join();
  {
    MutexLock l(mu_);
    // With the accept task joined, nothing can fill the slot again, so this closes the last
    // undelivered connection.
    if (connNew_) close(*connNew_);
    connNew_.reset();
  }
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT && !err3) err3 = Error::FromErrno("remove " + path_, errno);
  }
  return err1 ? err1 : err3;
}

}  // namespace tervane::ipc
