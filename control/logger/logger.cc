/*
 * Passes the control service's messages and settings on to the process-wide log, which holds the
 * threshold, so nothing is stored here. Levels cross over by plain casts, which need both enums to
 * number their levels alike.
 */
#include "control/logger/logger.h"

#include <cctype>
#include <chrono>
#include <string>

#include "base/error.h"

namespace tervane::logger {

std::optional<Level> LevelNamed(std::string_view level) {
  std::string lower(level);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return DEBUG;
  if (lower == "info") return INFO;
  if (lower == "warn") return WARN;
  if (lower == "error") return ERROR;
  return std::nullopt;
}

Level ParseLevel(std::string_view level) { return LevelNamed(level).value_or(INFO); }

void InitLogger(std::string_view log_file, std::string_view level, int console_fd) {
  log::SetThreshold(static_cast<log::Level>(ParseLevel(level)));
  // Set before the file is opened, so that the warning about a failed open goes to the chosen
  // descriptor.
  if (console_fd >= 0) log::SetConsoleFd(console_fd);
  log::SetJournal(console_fd < 0 && log::StderrIsJournal());
  const std::string path(log_file);
  if (Error err = log::OpenFile(path)) {
    (void)log::OpenFile("");  // no file rather than an earlier one
    // A warning: at every level but "error" the operator learns the file is missing.
    log::Write(log::Level::kWarn, fmt::format("无法打开日志文件 {}，使用stdout: {}\n", path, err));
  }
}

Level CurrentLevel() { return static_cast<Level>(log::Threshold()); }

void Write(Level level, std::string_view message) { log::Write(static_cast<log::Level>(level), message); }

void ExitProcess(int status) {
  // _exit flushes nothing itself, so lines still queued for the writer must go out first.
  log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  ::_exit(status);
}

}  // namespace tervane::logger
