// MsgReadWriter carries whole datagrams over a byte stream. Each datagram
// travels as a frame:
//
//   u16 L (big-endian) | L bytes of datagram | u16 P | P bytes of random filler
//
// The filler hides the size of short datagrams: message plus filler is at
// least MinMessageLength bytes. Each Write sends one frame with one write to
// the base stream; each Read returns exactly one datagram.
//
// Thread-safety: one reader task and one writer task may use a MsgReadWriter
// at the same time (the two directions of a relay); Reads must not overlap
// each other, nor Writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

// The engine's MTU. A transport message carrying a full-size packet is
// MaxMessageLength + kTransportOverhead = 1312 bytes long, which is normal.
inline constexpr size_t MaxMessageLength = 1280;
inline constexpr size_t kTransportOverhead = 32;
// Messages longer than this are delivered but make the reader log a
// warning (rate-limited: one line per kLongMessageLogInterval with a count).
inline constexpr size_t kLongMessageLength = MaxMessageLength + kTransportOverhead;
// A writer pads so that message plus filler is at least this long.
inline constexpr size_t MinMessageLength = 100;
// Exclusive upper bound of the filler length a writer produces.
inline constexpr size_t MaxPaddingLength = 256;

// createRandomPadding returns minLength + (r mod (maxLength - minLength))
// random bytes for a random byte r. REQUIRES: minLength < maxLength.
std::vector<uint8_t> createRandomPadding(size_t minLength, size_t maxLength);

// readPrefixed reads one 2-byte big-endian length and that many bytes.
// Lengths above kLongMessageLength log a warning (NoteMessageLength).
Error readPrefixed(Reader& r, std::vector<uint8_t>& out);

// NoteMessageLength is the reader's check of a received message length: one
// error-level warning per interval for messages above kLongMessageLength,
// with the count of those not logged. Thread-safe.
void NoteMessageLength(size_t length);

// RandomPool hands out bytes of the cryptographic random source, drawn in
// blocks so that a writer pays one draw per few frames instead of two per
// frame. Not thread-safe: one pool per writer.
class RandomPool {
 public:
  void Fill(uint8_t* out, size_t n);
  uint8_t Byte();

 private:
  uint8_t buf_[4096];
  size_t pos_ = sizeof buf_;
};

// Building blocks of Write for writers that put frames into a buffer of
// their own: the filler length for a datagram of `len` bytes, the frame
// size, and the frame itself (4 + b.size() + pad bytes at p).
size_t DrawPaddingLength(size_t len, RandomPool& rnd);
inline size_t FrameSize(size_t len, size_t pad) { return 4 + len + pad; }
void PutFrame(uint8_t* p, std::span<const uint8_t> b, size_t pad, RandomPool& rnd);

class MsgReadWriter final : public ReadWriter {
 public:
  // `base` must outlive this object.
  explicit MsgReadWriter(ReadWriter& base);

  // Write frames b and writes the frame in one call. Returns len(b), or 0
  // and the error of the base stream. A datagram longer than 65535 bytes
  // cannot be framed and is refused.
  IoResult Write(std::span<const uint8_t> b) override;

  // Read reads one frame and copies its datagram into b. A frame whose
  // datagram does not fit b is consumed and reported as an error.
  IoResult Read(std::span<uint8_t> b) override;

 private:
  // Constant after construction.
  ReadWriter& base_;
  // Used only by the writer task: the frame under construction, reused.
  std::vector<uint8_t> wbuf_;
  // Used only by the reader task: message and filler of the frame being read.
  std::vector<uint8_t> rmsg_;
  std::vector<uint8_t> rpad_;
};

}  // namespace tervane::pipe
