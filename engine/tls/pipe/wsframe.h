// WebSocket frames (RFC 6455) as the pipe's relay writes and reads them
// after the opening handshake: each datagram is one binary message, a
// message longer than kWsFragment bytes goes as a first frame and
// continuation frames of at most that size, and the client masks every
// frame. Several messages may share one TLS record; the decoder hands out
// every complete message a buffer holds.
//
// Thread-safety: none; a decoder belongs to one connection's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tervane::pipe::ws {

// Largest frame payload the writer produces (the size of the frame buffer
// the format was first written with).
inline constexpr size_t kWsFragment = 4096;
// Largest message the decoder accepts: one framed datagram with the largest
// filler (4 + 65535 + 65535 bytes). Anything longer cannot be a message of
// this relay and ends the connection.
inline constexpr size_t kMaxWsMessage = 4 + 65535 + 65535;

// FrameHeaderSize is the header length of one frame of `payload` bytes.
size_t FrameHeaderSize(size_t payload, bool masked);
// PutFrameHeader writes a frame header (final or not, binary or
// continuation) and returns its length; `mask` is the 4-byte key for a
// masked frame or nullptr.
size_t PutFrameHeader(uint8_t* p, bool fin, bool continuation, size_t payload, const uint8_t* mask);
// ApplyMask XORs n bytes with the key, starting at key offset 0.
void ApplyMask(uint8_t* p, size_t n, const uint8_t mask[4]);
// CopyMasked copies n bytes from src to dst XORed with the key (key offset
// 0 at dst[0]); dst may be src (in place), the two must not overlap otherwise.
void CopyMasked(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4]);

class Decoder {
 public:
  // server: the frames come from a client and must be masked; otherwise
  // they must not be.
  explicit Decoder(bool server) : server_(server) {}

  enum class Status {
    kMessage,   // *payload holds one message
    kNeedMore,  // no complete message buffered
    kClose,     // the peer sent a close frame
    kError,     // the frames break the rules for this side
  };

  // ReadSpace returns room for at least `min` more input bytes; Commit then
  // takes the n bytes written there. ReadSpace may move buffered bytes, so
  // it invalidates payloads handed out before.
  std::span<uint8_t> ReadSpace(size_t min);
  void Commit(size_t n) { end_ += n; }
  // Append copies input (bytes read before the relay started).
  void Append(std::span<const uint8_t> b);
  // Release shrinks the buffers to what they hold (a frame's start, a
  // message's first fragments), for a quiet connection. It invalidates
  // payloads as ReadSpace does.
  void Release();

  // Next returns the next complete message. Its payload stays valid until
  // the next ReadSpace, or, when *assembled is set (a message of several
  // frames, copied together), until the next call of Next.
  Status Next(std::span<const uint8_t>* payload, bool* assembled);

 private:
  const bool server_;
  std::vector<uint8_t> in_;  // input; bytes [pos_, end_) not yet parsed
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t want_ = 0;  // bytes still missing from the frame at pos_
  std::vector<uint8_t> msg_;  // payload of a fragmented message so far
  bool in_message_ = false;
};

}  // namespace tervane::pipe::ws
