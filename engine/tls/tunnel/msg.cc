#include "engine/tls/tunnel/msg.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "engine/tls/tunnel/log.h"

namespace tervane::pipe {
namespace {

void RandomBytes(uint8_t* out, size_t len) {
  if (len == 0) return;
  if (RAND_bytes(out, len) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    Fatalf("failed to read from the cryptographic random source: {}", reason ? reason : "unknown error");
  }
}

// PaddingLength draws the filler length for createRandomPadding.
size_t PaddingLength(size_t minLength, size_t maxLength) {
  uint8_t r;
  RandomBytes(&r, 1);
  return minLength + (r % (maxLength - minLength));
}

size_t WriterMinPadding(size_t len) {
  return len < MinMessageLength ? MinMessageLength - len : 1;
}

void PutU16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr auto kLongMessageLogInterval = std::chrono::seconds(10);

}  // namespace

void RandomPool::Fill(uint8_t* out, size_t n) {
  if (n > sizeof buf_ / 2) {
    RandomBytes(out, n);
    return;
  }
  if (sizeof buf_ - pos_ < n) {
    RandomBytes(buf_, sizeof buf_);
    pos_ = 0;
  }
  std::memcpy(out, buf_ + pos_, n);
  pos_ += n;
}

uint8_t RandomPool::Byte() {
  uint8_t b;
  Fill(&b, 1);
  return b;
}

size_t DrawPaddingLength(size_t len, RandomPool& rnd) {
  const size_t minLength = WriterMinPadding(len);
  return minLength + (rnd.Byte() % (MaxPaddingLength - minLength));
}

void PutFrame(uint8_t* p, std::span<const uint8_t> b, size_t pad, RandomPool& rnd) {
  PutU16(p, b.size());
  if (!b.empty()) std::memcpy(p + 2, b.data(), b.size());
  PutU16(p + 2 + b.size(), pad);
  rnd.Fill(p + 4 + b.size(), pad);
}

void NoteMessageLength(size_t length) {
  if (length <= kLongMessageLength) return;
  static LogLimiter limiter(kLongMessageLogInterval);
  uint64_t suppressed = 0;
  if (!limiter.Allow(&suppressed)) return;
  if (suppressed == 0) {
    Logf(LogLevel::kError, "Warning: received message of length {} larger than {}, considering reducing the MTU",
         length, kLongMessageLength);
  } else {
    Logf(LogLevel::kError,
         "Warning: received message of length {} larger than {}, considering reducing the MTU ({} more since "
         "the last warning)",
         length, kLongMessageLength, suppressed);
  }
}

std::vector<uint8_t> createRandomPadding(size_t minLength, size_t maxLength) {
  std::vector<uint8_t> out(PaddingLength(minLength, maxLength));
  RandomBytes(out.data(), out.size());
  return out;
}

Error readPrefixed(Reader& r, std::vector<uint8_t>& out) {
  uint8_t hdr[2];
  IoResult res = ReadFull(r, hdr);
  if (res.err) return res.err;
  size_t length = (size_t{hdr[0]} << 8) | hdr[1];
  NoteMessageLength(length);
  out.resize(length);
  if (length == 0) return Error();
  res = ReadFull(r, out);
  return res.err;
}

MsgReadWriter::MsgReadWriter(ReadWriter& base) : base_(base) {}

IoResult MsgReadWriter::Write(std::span<const uint8_t> b) {
  if (b.size() > 0xffff) {
    return {0, Errorf("message length {} does not fit a frame", b.size())};
  }
  const size_t pad = PaddingLength(WriterMinPadding(b.size()), MaxPaddingLength);
  wbuf_.resize(4 + b.size() + pad);
  uint8_t* p = wbuf_.data();
  PutU16(p, b.size());
  if (!b.empty()) std::memcpy(p + 2, b.data(), b.size());
  PutU16(p + 2 + b.size(), pad);
  RandomBytes(p + 4 + b.size(), pad);
  IoResult res = base_.Write(wbuf_);
  if (res.err) return {0, res.err};
  return {b.size(), Error()};
}

IoResult MsgReadWriter::Read(std::span<uint8_t> b) {
  if (Error err = readPrefixed(base_, rmsg_)) return {0, err};
  if (Error err = readPrefixed(base_, rpad_)) return {0, err};
  if (b.size() < rmsg_.size()) {
    return {0, Errorf("message length {} is greater than the buffer size {}", rmsg_.size(), b.size())};
  }
  if (!rmsg_.empty()) std::memcpy(b.data(), rmsg_.data(), rmsg_.size());
  return {rmsg_.size(), Error()};
}

}  // namespace tervane::pipe
