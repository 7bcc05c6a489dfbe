// The terminal command's side of the control socket: one operation, its
// answer read up to the status line.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tervane::cli {

// Ask sends `request` (e.g. "get=1\n\n") to the socket at `path` and puts
// the key lines of the answer in *body. Errors: the socket cannot be
// reached; the daemon closed without an answer; a non-zero errno.
Error Ask(const std::string& path, std::string_view request, std::string* body);

// SocketNames puts the interface names of the control sockets in `dir`
// ("<name>.sock"), sorted, in *names. Errors: the directory cannot be
// listed (missing, not a directory, not readable), naming it.
Error SocketNames(const std::string& dir, std::vector<std::string>* names);

}  // namespace tervane::cli
