// Text forms shared by every log line and reply of the system. One helper for
// each placeholder rendering, so callers never hand-roll quoting or stamps.
// All functions are pure and thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tervane {

// Quote renders text as "%q": double quotes; \" \\ \a \b \f \n \r \t \v
// escaped; other control bytes and invalid UTF-8 as \xNN; non-printable
// characters as \uNNNN (\UNNNNNNNN above U+FFFF); printable UTF-8 unchanged.
std::string Quote(std::string_view text);

// QuoteChar renders one character as "%q" of a byte or rune: single quotes,
// the same escapes plus \'.
std::string QuoteChar(char32_t c);

// FormatList renders a list as "%v": "[a b c]".
template <typename Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// LogTimestamp renders a time as "YYYY/MM/DD HH:MM:SS" in local time.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// HttpDate renders a time as an RFC 7231 IMF-fixdate in UTC,
// e.g. "Fri, 18 Dec 2026 14:05:09 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace tervane
