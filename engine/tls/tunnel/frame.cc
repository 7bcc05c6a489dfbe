/*
 * Builds the pipe's frames and supplies their random bytes. A writer draws a filler length with
 * DrawPaddingLength, sizes its buffer with FrameSize and lets PutFrame fill it. Pool refills go
 * through FillRandom, which returns only on success, so callers have no error to handle.
 */
#include "engine/tls/tunnel/frame.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "engine/tls/tunnel/log.h"

namespace tervane::pipe {
namespace {

constexpr auto kLongMessageLogInterval = std::chrono::seconds(10);

}  // namespace

void FillRandom(uint8_t* out, size_t len) {
  if (len == 0) return;
  if (RAND_bytes(out, len) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    Fatalf("failed to read from the cryptographic random source: {}", reason ? reason : "unknown error");
  }
}

void RandomPool::Fill(uint8_t* out, size_t n) {
  // Requests above 2048 bytes bypass the pool. A refill therefore throws away fewer than 2048
  // unused bytes.
  if (n > sizeof buf_ / 2) {
    FillRandom(out, n);
    return;
  }
  if (sizeof buf_ - pos_ < n) {
    FillRandom(buf_, sizeof buf_);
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
  const size_t min_length = WriterMinPadding(len);
  // For len 40 the minimum is 60 and the modulus 196, so the filler is 60 to 255 bytes.
  return min_length + (rnd.Byte() % (MaxPaddingLength - min_length));
}

void PutFrame(uint8_t* p, std::span<const uint8_t> b, size_t pad, RandomPool& rnd) {
  PutU16(p, b.size());
  if (!b.empty()) std::memcpy(p + 2, b.data(), b.size());
  PutU16(p + 2 + b.size(), pad);
  rnd.Fill(p + 4 + b.size(), pad);
}

void NoteMessageLength(size_t length) {
  if (length <= kLongMessageLength) return;
  // A single limiter serves the whole process, so all connections share one warning per interval.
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

}  // namespace tervane::pipe
