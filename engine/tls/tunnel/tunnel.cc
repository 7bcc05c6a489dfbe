/*
 * Relays bytes between two streams with one pipe loop per direction, right to left on a new thread
 * and left to right on the caller's.
 */
#include "engine/tls/tunnel/tunnel.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/default_log.h"

namespace tervane::pipe {

void pipe(Reader& reader, Writer& writer) {
  // Heap, not stack: two of these per connection would crowd thread stacks.
  auto buf = std::make_unique<uint8_t[]>(65536);
  std::span<uint8_t> span(buf.get(), 65536);
  for (;;) {
    IoResult r = reader.Read(span);
    if (r.err) {
      DefaultLogf("failed to read: {}", r.err);
      return;
    }
    if (r.n == 0) continue;
    IoResult w = writer.Write(span.first(r.n));
    if (w.err) {
      DefaultLogf("failed to write: {}", w.err);
      return;
    }
  }
}

void Tunnel(ReadWriter& left, ReadWriter& right) { Tunnel(left, right, [] {}); }

void Tunnel(ReadWriter& left, ReadWriter& right, const std::function<void()>& on_first_end) {
  std::once_flag first;
  // Both directions call this, but on_first_end runs once, on the thread whose copy ends first.
  auto ended = [&] { std::call_once(first, on_first_end); };
  std::thread back([&] {
    pipe(right, left);
    ended();
  });
  pipe(left, right);
  ended();
  // The thread uses this frame's locals by reference, so Tunnel returns only after both directions
  // have ended.
  back.join();
}

}  // namespace tervane::pipe
