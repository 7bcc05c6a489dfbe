// The pipe's levelled log: lines "[level] message" through the process's
// default logger. Info is in force by default, so debug lines are dropped.
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tervane::pipe {

enum class LogLevel { kFatal = 0, kError = 1, kInfo = 2, kDebug = 3 };

// SetLogLevel changes the most verbose level written (tests; default kInfo).
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, std::string_view message);

template <typename... Args>
void Logf(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!LogEnabled(level)) return;
  LogLine(level, fmt::format(f, std::forward<Args>(args)...));
}

// Fatalf logs at fatal level and exits the process with status 1.
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args);

[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tervane::pipe
