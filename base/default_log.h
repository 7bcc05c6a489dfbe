// The process's default logger: standard error, each line stamped
// "YYYY/MM/DD HH:MM:SS " in local time, no level prefix, a newline added when
// the message lacks one. Every line is emitted with one write(2), so lines of
// different threads never mix. Thread-safe.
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
// stamped line of its own, all with one write(2): a busy path that logs per
// packet then costs one system call per batch, not per line.
void DefaultLogLines(std::string_view lines);

// SetDefaultLogFd redirects the default logger (tests only; default 2).
void SetDefaultLogFd(int fd);

}  // namespace tervane
