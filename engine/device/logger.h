// Logger is the engine's log sink: a verbose channel for normal events and an
// error channel for failures. Every engine part writes through the Logger of
// its device. The formatting happens here (fmt), the sinks receive finished
// lines without a trailing newline.
//
// Thread-safety: a Logger is immutable after construction; the sinks must be
// safe to call from any thread (DefaultLog is).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace tervane::device {

struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose) verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error) error(fmt::format(f, std::forward<Args>(args)...));
  }
};

// DiscardLogger writes nothing.
inline Logger DiscardLogger() { return Logger{}; }

// DefaultLogger sends both channels to the process's default logger (standard
// error, stamped, no level prefix).
Logger DefaultLogger();

}  // namespace tervane::device
