// RWCancel: reads and writes on a descriptor that another thread can cancel.
// A byte written to an internal pipe (Cancel) makes every waiting Read or
// Write return "file already closed".
//
// Thread safety: Read, Write, ReadyRead and ReadyWrite may run concurrently
// with Cancel. Close must be called once, after every other call returned.
// The daemon itself creates none (its bind record keeps the slot empty); the
// type is here for binds that want a cancellable descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace tervane::rwcancel {

// ErrFileClosed: "file already closed".
const Error& ErrFileClosed();

// RetryAfterError: true when `err` carries EAGAIN or EINTR.
bool RetryAfterError(const Error& err);

struct IOResult {
  long count = 0;
  Error err;
};

class RWCancel {
 public:
  // NewRWCancel makes a canceller for `fd` (not owned; the caller closes it).
  static Error NewRWCancel(int fd, std::unique_ptr<RWCancel>* out);
  ~RWCancel() { Close(); }
  RWCancel(const RWCancel&) = delete;
  RWCancel& operator=(const RWCancel&) = delete;

  // ReadyRead waits until fd is readable; false when cancelled or poll
  // failed.
  bool ReadyRead();
  bool ReadyWrite();
  // Read / Write retry EAGAIN and EINTR after waiting for readiness;
  // (0, ErrFileClosed) once cancelled.
  IOResult Read(std::span<uint8_t> buf);
  IOResult Write(std::span<const uint8_t> buf);
  // Cancel wakes every waiter (now and later); returns the pipe write's error.
  Error Cancel();
  // Close closes both pipe ends (each when present).
  void Close();

 private:
  RWCancel(int fd, int reader, int writer) : fd_(fd), closingReader_(reader), closingWriter_(writer) {}
  bool Ready(short events);

  const int fd_;
  int closingReader_;
  int closingWriter_;
};

}  // namespace tervane::rwcancel
