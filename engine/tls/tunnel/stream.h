// Byte-stream interfaces shared by the pipe's framing, UDP sessions and
// TLS/WebSocket connections, with the end-of-stream and closed-connection
// errors every implementation reports.
//
// A Read may return bytes together with an error (the end-of-stream error in
// particular, when the bytes finish a message); callers handle the bytes
// first. Implementations state their own thread-safety; in this system one
// reader task and one writer task use a stream at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tervane::pipe {

struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<uint8_t> b) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> b) = 0;
};

class ReadWriter : public Reader, public Writer {};

// Conn is a stream that can be closed from any thread; Close makes a blocked
// Read fail.
class Conn : public ReadWriter {
 public:
  virtual Error Close() = 0;
};

// ErrEOF: the stream ended cleanly ("EOF").
const Error& ErrEOF();
// ErrUnexpectedEOF: the stream ended inside a fixed-size read.
const Error& ErrUnexpectedEOF();
// ErrClosed: the closed-connection sentinel (base ErrNetClosed).
const Error& ErrClosed();

// ReadFull fills b completely. An end of stream before the first byte is
// ErrEOF, after some bytes ErrUnexpectedEOF; an end-of-stream indication that
// arrives with the last requested byte is success. A read of zero bytes
// without error is retried.
IoResult ReadFull(Reader& r, std::span<uint8_t> b);

}  // namespace tervane::pipe
