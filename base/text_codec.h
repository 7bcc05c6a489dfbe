// Hex and percent coding shared by the configuration protocol, the key
// forms and the pipe's upgrade URL, and ASCII case folding for protocol
// names. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervane {

// HexValue is the value of one hex digit (either case), or -1.
int HexValue(char c);

// HexEncode writes lower-case hex, two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);

// PercentEncode escapes every byte outside the unreserved set
// (A-Z a-z 0-9 - . _ ~) as %XX (upper-case), so the text can stand in a URL
// path, query or userinfo component unchanged by any decoder.
std::string PercentEncode(std::string_view text);

// PercentDecode decodes %XX escapes (either case) into `out`; every other
// byte is copied as is ('+' stays '+'). False on a malformed escape (a '%'
// not followed by two hex digits), with `out` unspecified.
bool PercentDecode(std::string_view in, std::string* out);

// EqualFold compares ASCII text without regard to case (HTTP header and
// JSON member names); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tervane
