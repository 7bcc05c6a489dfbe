// GatherScattered: the second half of reading into buffers laid out for a
// guessed shape (a segment size, a header length). When the data read turns
// out to have another shape, it is put together in one buffer and cut up
// from there. Thread-safe (touches only its arguments).
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tervane {

// GatherScattered puts the n bytes of a read that filled `pieces` in order
// and then overflowed into the start of `scratch` together in scratch[0, n):
// the overflow moves to its place behind, then the pieces are copied in
// front. scratch must hold n bytes and must not overlap the pieces.
inline void GatherScattered(std::span<const iovec> pieces, size_t n, uint8_t* scratch) {
  size_t inPieces = 0;
  for (const iovec& v : pieces) inPieces += v.iov_len;
  if (n > inPieces && inPieces > 0) std::memmove(scratch + inPieces, scratch, n - inPieces);
  size_t at = 0;
  for (size_t i = 0; i < pieces.size() && at < n; i++) {
    const size_t k = std::min(pieces[i].iov_len, n - at);
    std::memcpy(scratch + at, pieces[i].iov_base, k);
    at += k;
  }
}

}  // namespace tervane
