// A read-only operation beside the configuration protocol's get and set on
// the control socket: "<name>=1\n\n" is answered with the lines of
// `answer` and "errno=0\n\n", like a get. `tervane show` reads the
// handshake times with "show=1", which the get output does not carry (and
// must not: its keys are fixed). A daemon without the operation closes the
// connection, as for every unknown operation.
//
// Thread-safety: the wrapped frame runs on the ConnServer's poll thread,
// serve and `answer` on its workers (concurrently).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/ipc/conn_server.h"

namespace tervane::ipc {

// The operation name of the handshake times.
inline constexpr std::string_view kShowOperation = "show";

// AddReadOnlyOperation wraps opts->frame and opts->serve so that they also
// serve "<name>=1\n\n". A byte other than "\n" after the operation line is
// answered "errno=-22\n\n" (as a get is).
void AddReadOnlyOperation(ConnServer::Options* opts, std::string_view name, std::function<std::string()> answer);

}  // namespace tervane::ipc
