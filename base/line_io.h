// Byte sources and sinks with small buffers: the line reader and writer the
// configuration protocol runs over a connection or an in-memory text.
//
// Thread-safety: each reader and writer requires external synchronisation
// (one user at a time); the error sentinels are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane {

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
  Error Fill();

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

}  // namespace tervane
