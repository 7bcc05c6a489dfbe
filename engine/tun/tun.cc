/*
 * Gives each device error one shared object that callers can match with Is().
 */
#include "engine/tun/tun.h"

namespace tervane::tun {

const Error& ErrTooManySegments() {
  static const Error e = Error::New("too many segments");
  return e;
}

const Error& ErrClosed() {
  // Built on the first call; lanes failing together still get one initialisation.
  static const Error e = Error::New("file already closed");
  return e;
}

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

}  // namespace tervane::tun
