// Error: the error value returned beside results on every control path.
//
// An Error is either empty (success) or holds a message, an optional cause
// (the error it wraps) and optional attributes: a system errno and an integer
// code (used by IPCError). Errors are cheap to copy (shared, immutable state)
// and safe to pass between threads.
//
// Sentinel errors are plain Error objects created once (NewSentinel); Is()
// compares identity along the cause chain, so a wrapped sentinel still
// matches:
//
//   const Error& ErrClosed();           // sentinel
//   Error e = Errorf("read failed: {}", ErrClosed()).Wrapping(ErrClosed());
//   e.Is(ErrClosed());                  // true
//
// The packet path never builds Errors; they are for control and set-up paths.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace tervane {

class [[nodiscard]] Error {
 public:
  // An empty error: success.
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string message);
  // A new error whose message is `message` and whose cause is `cause`
  // (Go's fmt.Errorf("...%w", cause)). The message is taken as complete: the
  // caller formats the cause's text into it where it belongs.
  static Error Wrap(std::string message, Error cause);
  // An error from a failed system call: message "<op>: <strerror(errnum)>".
  static Error FromErrno(std::string_view op, int errnum);
  // An error with an integer code (IPC errors) and a cause.
  static Error WithCode(int code, std::string message, Error cause = Error());

  // True when this holds an error, so that `if (err)` reads as in Go.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message ("" for success).
  const std::string& message() const;
  // The wrapped error, empty when there is none.
  Error cause() const;
  // The errno of the first error in the chain that carries one, or 0.
  int sys_errno() const;
  // The code of this error (0 when none was set). Not searched in the chain.
  int code() const;
  // The first error in the chain (this one included) that carries a code.
  Error FindCoded() const;

  // True when this error or one it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    int sys_errno = 0;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// ErrNetClosed is the one "use of closed network connection" sentinel: what
// every socket, listener and stream of the system returns once it is closed,
// so callers anywhere can test for it with Is().
const Error& ErrNetClosed();

// Errorf formats the message with fmt (an Error formats as its message).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf formats the message and keeps `cause` as the wrapped error ("%w").
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace tervane

template <>
struct fmt::formatter<tervane::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tervane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
