#include "engine/tls/tunnel/log.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/log_sink.h"

namespace tervane::pipe {
namespace {

// Relaxed: the level is an independent setting; no other data is published
// with it.
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kError:
      return "error";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "info";
}

}  // namespace

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void LogLine(LogLevel level, std::string_view message) {
  // One log for the whole process: the pipe's level also decides the line's
  // level there, so the daemon's threshold filters pipe lines too.
  const log::Level at = level == LogLevel::kDebug  ? log::Level::kDebug
                        : level == LogLevel::kInfo ? log::Level::kInfo
                                                   : log::Level::kError;
  log::Write(at, fmt::format("[{}] {}", LevelName(level), message));
}

bool LogLimiter::Allow(uint64_t* suppressed) {
  const auto now = std::chrono::steady_clock::now();
  MutexLock l(mu_);
  if (any_ && now - last_ < interval_) {
    ++held_;
    return false;
  }
  any_ = true;
  last_ = now;
  *suppressed = held_;
  held_ = 0;
  return true;
}

void FatalLine(std::string_view message) {
  LogLine(LogLevel::kFatal, message);
  std::exit(1);
}

}  // namespace tervane::pipe
