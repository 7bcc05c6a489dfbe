// Tunnel relays bytes in both directions between two streams until both
// directions have ended. Message boundaries survive because every stream used
// with it returns one message per Read and sends one per Write.
//
// The end of one direction does not stop the other: a direction blocked in a
// Read ends only when that Read fails, typically because the caller closes
// the connection. Thread-safe as long as left and right are.
#pragma once

#include <functional>

#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

// Tunnel runs pipe(left, right) and pipe(right, left) in two tasks and
// returns when both have ended.
void Tunnel(ReadWriter& left, ReadWriter& right);

// Tunnel with `on_first_end` called once, from the task whose direction ended
// first. Callers use it to close both connections, so that a direction
// blocked in a read on a source that will never fail (a UDP socket) ends too.
void Tunnel(ReadWriter& left, ReadWriter& right, const std::function<void()>& on_first_end);

// pipe copies reader to writer through one 64 KiB buffer until a read or
// write fails; the failure is logged and ends the direction.
void pipe(Reader& reader, Writer& writer);

}  // namespace tervane::pipe
