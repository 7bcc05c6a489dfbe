/*
 * Carries datagrams over a byte stream. Write builds a complete frame in wbuf_ and sends it with
 * one call; Read fetches the message and then the filler through readPrefixed, in that order,
 * since both have the same layout on the wire.
 */
#include "engine/tls/tunnel/msg.h"

#include <cstring>

namespace tervane::pipe {
namespace {

// PaddingLength draws the filler length for createRandomPadding.
size_t PaddingLength(size_t min_length, size_t max_length) {
  uint8_t r;
  FillRandom(&r, 1);
  // With bounds 1 and 256 the result is 1 to 255. Equal bounds would divide by zero.
  return min_length + (r % (max_length - min_length));
}

}  // namespace

std::vector<uint8_t> createRandomPadding(size_t min_length, size_t max_length) {
  std::vector<uint8_t> out(PaddingLength(min_length, max_length));
  FillRandom(out.data(), out.size());
  return out;
}

Error readPrefixed(Reader& r, std::vector<uint8_t>& out) {
  uint8_t hdr[2];
  IoResult res = ReadFull(r, hdr);
  if (res.err) return res.err;
  const size_t length = GetU16(hdr);
  NoteMessageLength(length);
  out.resize(length);
  if (length == 0) return Error();
  res = ReadFull(r, out);
  return res.err;
}

MsgReadWriter::MsgReadWriter(ReadWriter& base) : base_(base) {}

IoResult MsgReadWriter::Write(std::span<const uint8_t> b) {
  // The length field has 16 bits: 65536 would be written as 0 and the reader would lose its place
  // in the stream.
  if (b.size() > 0xffff) {
    return {0, Errorf("message length {} does not fit a frame", b.size())};
  }
  const size_t pad = PaddingLength(WriterMinPadding(b.size()), MaxPaddingLength);
  wbuf_.resize(FrameSize(b.size(), pad));
  uint8_t* p = wbuf_.data();
  PutU16(p, b.size());
  if (!b.empty()) std::memcpy(p + 2, b.data(), b.size());
  PutU16(p + 2 + b.size(), pad);
  FillRandom(p + 4 + b.size(), pad);
  IoResult res = base_.Write(wbuf_);
  if (res.err) return {0, res.err};
  return {b.size(), Error()};
}

IoResult MsgReadWriter::Read(std::span<uint8_t> b) {
  if (Error err = readPrefixed(base_, rmsg_)) return {0, err};
  // The filler is read before the size check, so after a too-long datagram the stream stands at
  // the next frame.
  if (Error err = readPrefixed(base_, rpad_)) return {0, err};
  if (b.size() < rmsg_.size()) {
    return {0, Errorf("message length {} is greater than the buffer size {}", rmsg_.size(), b.size())};
  }
  if (!rmsg_.empty()) std::memcpy(b.data(), rmsg_.data(), rmsg_.size());
  return {rmsg_.size(), Error()};
}

}  // namespace tervane::pipe
