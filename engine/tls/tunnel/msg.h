// MsgReadWriter carries whole datagrams over a byte stream, one frame each
// (frame.h has the format). Each Write sends one frame with one write to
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
#include "engine/tls/tunnel/frame.h"
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

// createRandomPadding returns min_length + (r mod (max_length - min_length))
// random bytes for a random byte r. REQUIRES: min_length < max_length.
std::vector<uint8_t> createRandomPadding(size_t min_length, size_t max_length);

// readPrefixed reads one 2-byte big-endian length and that many bytes.
// Lengths above kLongMessageLength log a warning (NoteMessageLength).
Error readPrefixed(Reader& r, std::vector<uint8_t>& out);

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
