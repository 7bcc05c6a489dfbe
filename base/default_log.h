// The process's default logger: the engine's and the pipe's lines without a
// level of their own. Each message becomes one info line of the process's
// one log (base/log_sink.h): stamped, escaped, on standard error and in the
// log file. Thread-safe; never waits for a slow output once the daemon has
// started the log's writer.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tervane {

// DefaultLog writes one already formatted message.
void DefaultLog(std::string_view message);

template <typename... Args>
void DefaultLogf(fmt::format_string<Args...> f, Args&&... args) {
  DefaultLog(fmt::format(f, std::forward<Args>(args)...));
}

// DefaultLogLines writes several messages, separated by newlines, each as a
// line of its own.
void DefaultLogLines(std::string_view lines);

// SetDefaultLogFd redirects the log's console (tests only; default 2).
void SetDefaultLogFd(int fd);

}  // namespace tervane
