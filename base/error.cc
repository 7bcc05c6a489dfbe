/*
 * Builds and searches chains of errors, each a shared node pointing to its cause. A factory fills
 * a fresh node before handing it to an Error, which sees it as const, so copies can share it.
 * Lookups walk from the outermost node inwards, and a null node stands for success.
 */
#include "base/error.h"

#include <cstring>

namespace tervane {

namespace {
// Gives message() a string that outlives the call, since it returns a reference even for success.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

Error Error::FromErrno(std::string_view op, int errnum) {
  auto impl = std::make_shared<Impl>();
  char buf[256];
  // GNU strerror_r returns the message pointer (maybe not buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  impl->message = op.empty() ? std::string(text) : fmt::format("{}: {}", op, text);
  impl->sys_errno = errnum;
  return Error(std::move(impl));
}

Error Error::WithCode(int code, std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::move(cause.impl_);
  impl->code = code;
  return Error(std::move(impl));
}

const std::string& Error::message() const { return impl_ ? impl_->message : EmptyString(); }

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

int Error::sys_errno() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p->sys_errno != 0) return p->sys_errno;
  }
  return 0;
}

int Error::code() const { return impl_ ? impl_->code : 0; }

Error Error::FindCoded() const {
  // Holds a shared_ptr at each step because the node found is returned as an owning Error.
  for (auto p = impl_; p != nullptr; p = p->cause) {
    if (p->code != 0) return Error(p);
  }
  return Error();
}

const Error& ErrNetClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only success. Otherwise node addresses are compared, so two New calls
  // with equal text do not match.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace tervane
