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
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace tervane::device {

struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
  // Optional: several verbose lines at once, separated by newlines, written
  // together (see LineBatch). Without it each line goes to `verbose`.
  std::function<void(std::string_view)> verboseLines;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose) verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error) error(fmt::format(f, std::forward<Args>(args)...));
  }
};

// LineBatch collects the verbose lines of one packet batch, in order, and
// hands them to the logger together on Flush, so a path that logs per packet
// makes one write per batch. Not thread-safe: one per task.
class LineBatch {
 public:
  explicit LineBatch(const Logger& log) : log_(log) {}
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) {
    if (!log_.verbose) return;
    fmt::format_to(std::back_inserter(lines_), f, std::forward<Args>(args)...);
    lines_ += '\n';
  }

  void Flush();

 private:
  const Logger& log_;
  std::string lines_;  // reused from batch to batch
};

// DiscardLogger writes nothing.
inline Logger DiscardLogger() { return Logger{}; }

// DefaultLogger sends both channels to the process's default logger (standard
// error, stamped, no level prefix).
Logger DefaultLogger();

}  // namespace tervane::device
