/*
 * Writes WebSocket frame headers, masks payload bytes and parses a received byte stream back into
 * messages. The writing side keeps no state: FrameHeaderSize gives the room a header needs and
 * PutFrameHeader fills it. On the reading side, input enters through ReadSpace and Commit, or
 * Append, and Next is then called until it returns something other than kMessage. Next unmasks
 * inside the input buffer, so a single-frame message is handed out without a copy, while fragments
 * are gathered in msg_.
 */
#include "engine/tls/pipe/wsframe.h"

#include <algorithm>
#include <cstring>

namespace tervane::pipe::ws {

size_t FrameHeaderSize(size_t payload, bool masked) {
  const size_t len = payload < 126 ? 2 : payload <= 0xffff ? 4 : 10;
  return len + (masked ? 4 : 0);
}

size_t PutFrameHeader(uint8_t* p, bool fin, bool continuation, size_t payload, const uint8_t* mask) {
  p[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (continuation ? 0x0 : 0x2));
  const uint8_t m = mask ? 0x80 : 0;
  size_t n;
  if (payload < 126) {
    p[1] = static_cast<uint8_t>(m | payload);
    n = 2;
  } else if (payload <= 0xffff) {
    p[1] = m | 126;
    p[2] = static_cast<uint8_t>(payload >> 8);
    p[3] = static_cast<uint8_t>(payload);
    n = 4;
  } else {
    p[1] = m | 127;
    // Most significant byte first: a payload of 65536 gives 0 0 0 0 0 1 0 0. Widening to uint64_t
    // keeps the shift by 56 defined where size_t has 32 bits.
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<uint8_t>(uint64_t{payload} >> (56 - 8 * i));
    n = 10;
  }
  if (mask) {
    std::memcpy(p + n, mask, 4);
    n += 4;
  }
  return n;
}

void CopyMasked(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4]) {
  // 32 bytes per step in four 8-byte words the compiler keeps in registers
  // (or vector lanes): masking runs on every byte a client sends and a
  // server receives.
  uint64_t word;
  uint8_t k8[8];
  // The key fills the word twice. Both step sizes are multiples of 4, so each step starts at key
  // offset 0 and the tail can index by i % 4.
  for (int i = 0; i < 8; ++i) k8[i] = mask[i % 4];
  std::memcpy(&word, k8, 8);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t v[4];
    std::memcpy(v, src + i, 32);
    v[0] ^= word;
    v[1] ^= word;
    v[2] ^= word;
    v[3] ^= word;
    std::memcpy(dst + i, v, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ mask[i % 4];
}

void ApplyMask(uint8_t* p, size_t n, const uint8_t mask[4]) {
  // In place: each step reads its bytes before it writes them.
  CopyMasked(p, p, n, mask);
}

std::span<uint8_t> Decoder::ReadSpace(size_t min) {
  // want_ makes room for the rest of a large frame at once, instead of growing the buffer with
  // each small read.
  min = std::max(min, want_);
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (in_.size() - end_ < min && pos_ > 0) {
    std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (in_.size() - end_ < min) in_.resize(end_ + min);
  return {in_.data() + end_, in_.size() - end_};
}

void Decoder::Release() {
  // The copy takes its range from the old pos_ and end_, so they are rebased only afterwards.
  std::vector<uint8_t>(in_.begin() + static_cast<ptrdiff_t>(pos_), in_.begin() + static_cast<ptrdiff_t>(end_)).swap(in_);
  end_ -= pos_;
  pos_ = 0;
  if (in_message_) {
    msg_.shrink_to_fit();
  } else {
    std::vector<uint8_t>().swap(msg_);
  }
}

void Decoder::Append(std::span<const uint8_t> b) {
  if (b.empty()) return;
  std::span<uint8_t> space = ReadSpace(b.size());
  std::memcpy(space.data(), b.data(), b.size());
  Commit(b.size());
}

Decoder::Status Decoder::Next(std::span<const uint8_t>* payload, bool* assembled) {
  for (;;) {
    const uint8_t* p = in_.data() + pos_;
    const size_t avail = end_ - pos_;
    if (avail < 2) return Status::kNeedMore;
    const bool fin = p[0] & 0x80;
    const uint8_t opcode = p[0] & 0x0f;
    const bool masked = p[1] & 0x80;
    if ((p[0] & 0x70) != 0 || masked != server_) return Status::kError;
    const bool control = opcode & 0x8;
    if (control ? opcode > 0xa : opcode > 0x2) return Status::kError;
    size_t hdr = 2;
    uint64_t len = p[1] & 0x7f;
    if (len == 126) {
      if (avail < 4) return Status::kNeedMore;
      len = (uint64_t{p[2]} << 8) | p[3];
      hdr = 4;
    } else if (len == 127) {
      if (avail < 10) return Status::kNeedMore;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hdr = 10;
      if (len >> 63) return Status::kError;
    }
    if (control && (!fin || len > 125)) return Status::kError;
    // Checked before hdr + len is formed, so a huge declared length can neither wrap the sum nor
    // inflate want_.
    if (len > kMaxWsMessage) return Status::kError;
    if (masked) hdr += 4;
    if (avail < hdr + len) {
      // The next ReadSpace makes room for the rest of this frame.
      want_ = hdr + len - avail;
      return Status::kNeedMore;
    }
    want_ = 0;
    uint8_t* body = in_.data() + pos_ + hdr;
    // Runs once per frame, only when the frame is complete and just before pos_ passes it; a
    // second XOR would bring the masked bytes back.
    if (masked) ApplyMask(body, len, in_.data() + pos_ + hdr - 4);
    pos_ += hdr + len;
    if (control) {
      if (opcode == 0x8) return Status::kClose;
      continue;  // ping and pong carry nothing for the relay
    }
    const bool continuation = opcode == 0x0;
    // Control frames have left the loop body by now, so they may sit between fragments.
    if (continuation != in_message_) return Status::kError;
    if (!in_message_ && fin) {
      *payload = {body, static_cast<size_t>(len)};
      *assembled = false;
      return Status::kMessage;
    }
    // Cleared at the next start rather than at the end, because the payload last handed out may
    // still point into msg_.
    if (!in_message_) msg_.clear();
    if (msg_.size() + len > kMaxWsMessage) return Status::kError;
    msg_.insert(msg_.end(), body, body + len);
    in_message_ = !fin;
    if (fin) {
      *payload = msg_;
      *assembled = true;
      return Status::kMessage;
    }
  }
}

}  // namespace tervane::pipe::ws
