// Host:port text forms shared by the control service and the engine.
//
// Addresses are written "host:port" or "[v6-host]:port". These helpers are
// the one place that splits and joins them, so every unit accepts the same
// forms and reports the same errors. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane {

struct HostPort {
  std::string host;  // without brackets; may be empty (":8080")
  std::string port;  // as written; not checked to be a number
};

// SplitHostPort splits "host:port" or "[host]:port". The host may be empty;
// an IPv6 host must be bracketed. Errors name the address:
// "address <a>: missing port in address", "address <a>: too many colons in
// address", "address <a>: missing ']' in address", "address <a>: unexpected
// '[' in address", "address <a>: unexpected ']' in address".
[[nodiscard]] Error SplitHostPort(std::string_view address, HostPort* out);

// SplitHostPortNumber is SplitHostPort followed by a port check: a decimal
// number 0..65535 with no sign or spaces. Its error is
// "address <a>: invalid port" for a bad port.
[[nodiscard]] Error SplitHostPortNumber(std::string_view address, std::string* host, uint16_t* port);

// JoinHostPort writes "host:port", bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tervane
