/*
 * Defines the shared stream errors and ReadFull, which repeats short reads until the buffer is
 * full.
 */
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

const Error& ErrClosed() { return ErrNetClosed(); }

IoResult ReadFull(Reader& r, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    IoResult res = r.Read(b.subspan(got));
    // Bytes are counted before the error is examined, so an end of stream arriving with the last
    // byte is success.
    got += res.n;
    if (res.err) {
      if (got == b.size()) break;
      if (res.err.Is(ErrEOF())) {
        return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      }
      return {got, res.err};
    }
  }
  return {got, Error()};
}

}  // namespace tervane::pipe
