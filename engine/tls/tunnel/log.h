// The pipe's levelled log: lines "[level] message" through the process's
// default logger. Info is in force by default, so debug lines are dropped.
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/thread_annotations.h"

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

// LogLimiter keeps lines that can repeat with traffic (or with an
// attacker's connections) to one per interval: Allow says whether a line may
// be written now and hands over how many were held back since the last one.
// Thread-safe.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  bool Allow(uint64_t* suppressed);

 private:
  const std::chrono::steady_clock::duration interval_;
  Mutex mu_;
  bool any_ TV_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_ TV_GUARDED_BY(mu_);
  uint64_t held_ TV_GUARDED_BY(mu_) = 0;
};

// Fatalf logs at fatal level and exits the process with status 1.
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args);

[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tervane::pipe
