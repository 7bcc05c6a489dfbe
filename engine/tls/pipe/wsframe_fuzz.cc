// Feeds arbitrary bytes, split at an arbitrary point, to the WebSocket frame
// decoder of both sides, which gives its buffers back between the pieces
// when the first byte is odd: it must never crash, hang or read out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/tls/pipe/wsframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = data[0] % (size);
  const bool release = data[0] & 1;
  for (bool server : {false, true}) {
    tervane::pipe::ws::Decoder d(server);
    for (auto [off, n] : {std::pair<size_t, size_t>{1, split}, {1 + split, size - 1 - split}}) {
      if (off > size || n > size - off) continue;
      auto space = d.ReadSpace(n);
      if (n > 0) std::memcpy(space.data(), data + off, n);
      d.Commit(n);
      for (int i = 0; i < 100000; ++i) {
        std::span<const uint8_t> p;
        bool assembled;
        if (d.Next(&p, &assembled) != tervane::pipe::ws::Decoder::Status::kMessage) break;
        volatile uint8_t sink = 0;
        for (uint8_t b : p) sink = sink ^ b;
        (void)sink;
      }
      if (release) d.Release();
    }
  }
  return 0;
}
