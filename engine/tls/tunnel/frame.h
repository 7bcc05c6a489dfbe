// The pipe's frame format, shared by its writers (MsgReadWriter, the pipe
// connection) and its readers (the same two). Each datagram travels as a
// frame:
//
//   u16 L (big-endian) | L bytes of datagram | u16 P | P bytes of random filler
//
// The filler hides the size of short datagrams: message plus filler is at
// least MinMessageLength bytes. A WebSocket message holds whole frames.
//
// Thread-safety: the functions are thread-safe; a RandomPool is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
// Bytes of the two length fields of a frame.
inline constexpr size_t kFrameHeaderBytes = 4;

inline void PutU16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline size_t GetU16(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }

// FillRandom fills out from the cryptographic random source; a failing
// source ends the process (nothing safe can be sent without it).
void FillRandom(uint8_t* out, size_t len);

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

// WriterMinPadding is the least filler a writer adds to a datagram of len
// bytes (at least one byte, so the filler length is always drawn).
inline size_t WriterMinPadding(size_t len) { return len < MinMessageLength ? MinMessageLength - len : 1; }

// Building blocks for writers that put frames into a buffer of their own:
// the filler length for a datagram of `len` bytes, the frame size, and the
// frame itself (FrameSize(b.size(), pad) bytes at p).
size_t DrawPaddingLength(size_t len, RandomPool& rnd);
inline size_t FrameSize(size_t len, size_t pad) { return kFrameHeaderBytes + len + pad; }
void PutFrame(uint8_t* p, std::span<const uint8_t> b, size_t pad, RandomPool& rnd);

// NoteMessageLength is the reader's check of a received message length: one
// error-level warning per interval for messages above kLongMessageLength,
// with the count of those not logged. Thread-safe.
void NoteMessageLength(size_t length);

// ParseFrames calls datagram(span) for each frame's datagram in p, in
// order, and returns true when p holds whole frames only. On false the
// datagrams before the broken frame have been handed out already.
template <typename F>
bool ParseFrames(std::span<const uint8_t> p, F&& datagram) {
  size_t i = 0;
  while (i < p.size()) {
    if (p.size() - i < 2) return false;
    const size_t len = GetU16(&p[i]);
    if (p.size() - i - 2 < len + 2) return false;
    const size_t pad = GetU16(&p[i + 2 + len]);
    if (p.size() - i - kFrameHeaderBytes - len < pad) return false;
    NoteMessageLength(len);
    datagram(p.subspan(i + 2, len));
    i += FrameSize(len, pad);
  }
  return true;
}

}  // namespace tervane::pipe
