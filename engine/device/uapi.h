// Configuration protocol: key=value lines grouped into "get=1" and "set=1"
// operations, answered with "errno=%d". This header holds the error codes, the
// IPCError helpers, the buffered line reader/writer the operations use and the
// key text conversions. The operations themselves are methods of Device
// (IpcGetOperation, IpcSetOperation, IpcGet, IpcSet, IpcHandle; uapi.cc).
//
// Thread-safety: the readers and writers require external synchronisation
// (one per connection); the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane::device {

// Codes of the configuration protocol's "errno" replies.
inline constexpr int64_t IpcErrorIO = -5;
inline constexpr int64_t IpcErrorProtocol = -100;
inline constexpr int64_t IpcErrorInvalid = -22;
inline constexpr int64_t IpcErrorPortInUse = -48;
inline constexpr int64_t IpcErrorUnknown = -55;

// An IPCError is a tervane::Error whose code() is one of the codes above, whose
// message is "IPC error %d: %v" and whose cause() is the underlying error.
Error IPCError(int64_t code, Error err);

// ipcErrorf makes an IPCError from a formatted message.
template <typename... Args>
Error ipcErrorf(int64_t code, fmt::format_string<Args...> f, Args&&... args) {
  return IPCError(code, Error::New(fmt::format(f, std::forward<Args>(args)...)));
}
// ipcWrapf: the same, keeping cause reachable (a "%w" in the message).
template <typename... Args>
Error ipcWrapf(int64_t code, Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return IPCError(code, Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause)));
}

// True when err is an IPCError (carries a code).
inline bool IsIPCError(const Error& err) { return err && err.code() != 0; }
// ErrorCode of an IPCError (0 for anything else).
inline int64_t ErrorCode(const Error& err) { return err.code(); }

// ipcStatus: the status a control connection reports for err: an IPCError
// as it is, any other error as IpcErrorUnknown "other UAPI error: %w".
Error ipcStatus(Error err);

// End of stream, returned by readers (compare with Is()).
const Error& ErrEOF();
// A line longer than the reader's limit.
const Error& ErrLineTooLong();

// Byte source. Read returns at least one byte, or an error (ErrEOF at the end).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error Read(std::span<uint8_t> buf, size_t* n) = 0;
};

// Byte sink. Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Reads from an in-memory text.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Error Read(std::span<uint8_t> buf, size_t* n) override;

 private:
  std::string_view text_;
};

// Appends to a string.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Error Write(std::string_view data) override {
    out_->append(data);
    return Error();
  }

 private:
  std::string* out_;
};

// Reads from / writes to a file descriptor it does not own (retries EINTR).
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Error Read(std::span<uint8_t> buf, size_t* n) override;

 private:
  int fd_;
};
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
};

// A reader with a 4096-byte buffer that hands out lines and single bytes and
// never reads past what it hands out to its callers (nothing is lost between
// operations sharing it).
class BufferedReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  // Lines, "\n" included, are limited to this many bytes.
  static constexpr size_t kMaxLine = 65536;

  explicit BufferedReader(Reader* r) : r_(r) {}

  // ReadLine reads through the next "\n" and stores the line without it (and
  // without a "\r" just before it). At the end of input a last unterminated
  // non-empty line is returned as a line; after that ErrEOF. A line longer
  // than kMaxLine gives ErrLineTooLong (the rest of it stays unread).
  Error ReadLine(std::string* line);
  // ReadRawLine: like ReadLine but keeps the "\n" and "\r" and fails (ErrEOF)
  // when input ends before a "\n".
  Error ReadRawLine(std::string* line);
  Error ReadByte(uint8_t* b);

 private:
  Error fill();

  Reader* r_;
  uint8_t buf_[kBufferSize];
  size_t start_ = 0, end_ = 0;
};

// A writer with a 4096-byte buffer.
class BufferedWriter : public Writer {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit BufferedWriter(Writer* w) : w_(w) { buf_.reserve(kBufferSize); }
  Error Write(std::string_view data) override;
  Error Flush();

 private:
  Writer* w_;
  std::string buf_;
};

class Device;

// FrameOperation finds the first complete operation at the start of a
// control connection's unread input `in`: an operation line of "get=1"
// with the byte after it, of "set=1" with its lines through the empty line
// (or through the end of input once `eof`), or any other line (which
// ServeOperation refuses). Returns its length, kFrameNeedMore, or
// kFrameClose (input that can only end the connection: a line beyond the
// line limit, or input ending inside an operation line). *resume (0 for a
// new operation) keeps the scan position between calls for one operation.
inline constexpr size_t kFrameNeedMore = 0;
inline constexpr size_t kFrameClose = static_cast<size_t>(-1);
size_t FrameOperation(std::string_view in, bool eof, size_t* resume);

// ServeOperation runs one operation that FrameOperation delimited and
// appends its answer (the get output and the "errno=%d" status with its
// empty line) to *out, exactly as IpcHandle answers it on a stream. Returns
// false, after the log line "invalid UAPI operation: %v", for an operation
// line that is neither get nor set: the connection is to be closed.
bool ServeOperation(Device& d, std::string_view op, std::string* out);

// base64ToHex decodes standard Base64 with padding and returns lower-case hex.
Error base64ToHex(std::string_view b64, std::string* hex);
// hexToBase64 decodes hex and returns standard Base64 with padding.
Error hexToBase64(std::string_view hex, std::string* b64);
// Standard Base64 of 32 bytes (44 characters).
std::string keyToBase64(std::span<const uint8_t, 32> key);

}  // namespace tervane::device
