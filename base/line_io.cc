/*
 * Moves bytes between a source or sink and fixed-size buffers. BufferedReader serves lines and
 * bytes from the unread range between start_ and end_, and calls Fill for one more Read when that
 * range is empty. BufferedWriter gathers small writes until the next would not fit; the last bytes
 * reach the sink only if the caller ends with Flush.
 */
#include "base/line_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tervane {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e = Error::New("line too long");
  return e;
}

Error StringReader::Read(std::span<uint8_t> buf, size_t* n) {
  if (text_.empty()) return ErrEOF();
  size_t k = std::min(buf.size(), text_.size());
  std::memcpy(buf.data(), text_.data(), k);
  text_.remove_prefix(k);
  *n = k;
  return Error();
}

Error FdReader::Read(std::span<uint8_t> buf, size_t* n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf.data(), buf.size());
    if (r > 0) {
      *n = size_t(r);
      return Error();
    }
    if (r == 0) return ErrEOF();
    if (errno == EINTR) continue;
    return Error::FromErrno("read", errno);
  }
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a client that went away must not kill the process.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    // Pipes and files refuse send with ENOTSOCK; the tests below then see the result and errno of
    // write instead.
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    data.remove_prefix(size_t(r));
  }
  return Error();
}

Error BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  size_t n = 0;
  // The span must not be empty, or FdReader would take the 0 from read as end of input; callers
  // reset the range first, so all 4096 bytes are free.
  Error err = r_->Read(std::span<uint8_t>(buf_ + end_, kBufferSize - end_), &n);
  if (err) return err;
  end_ += n;
  return Error();
}

Error BufferedReader::ReadRawLine(std::string* line) {
  line->clear();
  for (;;) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(buf_ + start_, '\n', end_ - start_));
    size_t take = nl != nullptr ? size_t(nl - (buf_ + start_)) + 1 : end_ - start_;
    // Checked before start_ moves, so the refused piece stays buffered, though earlier pieces of
    // the line are already consumed.
    if (line->size() + take > kMaxLine) return ErrLineTooLong();
    line->append(reinterpret_cast<const char*>(buf_ + start_), take);
    start_ += take;
    if (nl != nullptr) return Error();
    start_ = end_ = 0;
    Error err = Fill();
    if (err) return err;
  }
}

Error BufferedReader::ReadLine(std::string* line) {
  Error err = ReadRawLine(line);
  // ReadRawLine leaves the unterminated text in line when input ends, which is how a last line is
  // told from a plain end.
  if (err && !(err.Is(ErrEOF()) && !line->empty())) return err;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return Error();
}

Error BufferedReader::ReadByte(uint8_t* b) {
  if (start_ == end_) {
    start_ = end_ = 0;
    Error err = Fill();
    if (err) return err;
  }
  *b = buf_[start_++];
  return Error();
}

Error BufferedWriter::Write(std::string_view data) {
  // Flushing first keeps the bytes in order; a large write then skips the copy into buf_.
  if (buf_.size() + data.size() > kBufferSize) {
    Error err = Flush();
    if (err) return err;
    if (data.size() >= kBufferSize) return w_->Write(data);
  }
  buf_.append(data);
  return Error();
}

Error BufferedWriter::Flush() {
  if (buf_.empty()) return Error();
  Error err = w_->Write(buf_);
  // Cleared on failure too, so a later Flush does not send these bytes again.
  buf_.clear();
  return err;
}

}  // namespace tervane
