#include "engine/rwcancel/cancellable_fd.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tervane::rwcancel {

Error CancellableFd::Make(int fd, std::shared_ptr<CancellableFd>* out) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return Error::FromErrno("eventfd", e);
  }
  out->reset(new CancellableFd(fd, wake));
  return Error();
}

// A close error at destruction has nobody to go to.
CancellableFd::~CancellableFd() { (void)Close(); }

bool CancellableFd::Acquire() {
  // Acquire: a guard that sees no closing bit may use fd_, which Close only
  // closes after observing the count drop back (see Release).
  uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
  if ((s & kClosing) == 0) return true;
  Release();
  return false;
}

void CancellableFd::Release() {
  // Release: the guarded system calls happen before Close's close(2).
  uint32_t s = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (s == kClosing) state_.notify_all();
}

int CancellableFd::Wait(bool write) {
  pollfd fds[2] = {{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (closing()) return ECANCELED;
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (fds[1].revents != 0) return ECANCELED;
    if (fds[0].revents != 0) return 0;
  }
}

Error CancellableFd::Close() {
  // acq_rel: orders the closing bit against the guards' counts.
  uint32_t s = state_.fetch_or(kClosing, std::memory_order_acq_rel);
  if (s & kClosing) return Error();
  uint64_t one = 1;
  // The eventfd stays readable from now on, so every present and future
  // poll in Wait returns at once.
  (void)!write(wake_fd_, &one, sizeof one);
  // Acquire: see every guarded call's effects before closing.
  while ((s = state_.load(std::memory_order_acquire)) != kClosing) {
    state_.wait(s, std::memory_order_acquire);
  }
  Error err;
  if (close(fd_) != 0) err = Error::FromErrno("close", errno);
  close(wake_fd_);
  return err;
}

bool CancellableFd::Retry(int e, bool write, std::string_view call, const Error& closed, Error* err) {
  if (e == EINTR) return true;
  if (e != EAGAIN && e != EWOULDBLOCK) {
    *err = Error::FromErrno(call, e);
    return false;
  }
  const int w = Wait(write);
  if (w == 0) return true;
  *err = w == ECANCELED ? closed : Error::FromErrno("poll", w);
  return false;
}

}  // namespace tervane::rwcancel
