/*
 * Retries reads and writes on a descriptor, with a pipe as the cancel signal. Read and Write try
 * the system call first and wait in Ready only after EAGAIN or EINTR, then loop. Cancel leaves a
 * byte in the pipe, which ends present and later waits. A call that succeeds at once never looks
 * at the pipe.
 */
#include "engine/rwcancel/rwcancel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tervane::rwcancel {

const Error& ErrFileClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

bool RetryAfterError(const Error& err) {
  int e = err.sys_errno();
  return e == EAGAIN || e == EINTR;
}

Error RWCancel::NewRWCancel(int fd, std::unique_ptr<RWCancel>* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  out->reset(new RWCancel(fd, p[0], p[1]));
  return Error();
}

bool RWCancel::Ready(short events) {
  // The pipe's read end is polled in blocking mode; it is only ever polled,
  // never read, so once a cancel byte is in it every later poll sees it.
  int flags = fcntl(closingReader_, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(closingReader_, F_SETFL, flags & ~O_NONBLOCK);
  pollfd fds[2] = {{fd_, events, 0}, {closingReader_, POLLIN, 0}};
  int r;
  do {
    r = poll(fds, 2, -1);
  } while (r < 0 && (errno == EAGAIN || errno == EINTR));
  if (r < 0) return false;
  // The pipe wins when both are set. POLLERR and POLLHUP on fd_ also count as ready, so the
  // retried call reports the condition.
  return fds[1].revents == 0 && fds[0].revents != 0;
}

bool RWCancel::ReadyRead() { return Ready(POLLIN); }
bool RWCancel::ReadyWrite() { return Ready(POLLOUT); }

// fd_ must be non-blocking: otherwise read(2) itself sleeps, where the pipe cannot wake it.
IOResult RWCancel::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0) return {n, Error()};
    Error err = Error::FromErrno("read", errno);
    if (!RetryAfterError(err)) return {0, err};
    if (!ReadyRead()) return {0, ErrFileClosed()};
  }
}

IOResult RWCancel::Write(std::span<const uint8_t> buf) {
  for (;;) {
    ssize_t n = write(fd_, buf.data(), buf.size());
    // A short write is returned as it is; the caller sends the rest.
    if (n >= 0) return {n, Error()};
    Error err = Error::FromErrno("write", errno);
    if (!RetryAfterError(err)) return {0, err};
    if (!ReadyWrite()) return {0, ErrFileClosed()};
  }
}

Error RWCancel::Cancel() {
  uint8_t zero = 0;
  if (write(closingWriter_, &zero, 1) != 1) return Error::FromErrno("write", errno);
  return Error();
}

void RWCancel::Close() {
  if (closingReader_ >= 0) close(closingReader_);
  if (closingWriter_ >= 0) close(closingWriter_);
  // The -1 makes the destructor's Close harmless after an explicit one.
  closingReader_ = closingWriter_ = -1;
}

}  // namespace tervane::rwcancel
