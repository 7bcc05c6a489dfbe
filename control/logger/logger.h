// The control service's levelled logger.
//
// Lines look like "2026/12/18 14:05:09 [INFO] message" (local time) and go to
// standard output and, when the log file could be opened, appended to it.
// InitLogger is called once, first thing in the process, before any other
// thread starts; afterwards Infof/Errorf/Fatalf may be called from any thread.
// Each line is emitted with one write(2) per target under one mutex, so lines
// of different threads never mix.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace tervane::logger {

enum Level : int {
  DEBUG = 0,
  INFO = 1,
  WARN = 2,
  ERROR = 3,
};

// LevelNamed maps a level name (any case) to its Level; nullopt for any
// other name, the empty one included.
std::optional<Level> LevelNamed(std::string_view level);

// ParseLevel is LevelNamed with INFO for unknown names.
Level ParseLevel(std::string_view level);

// InitLogger sets the threshold and opens logFile for appending (created
// with mode 0644 when missing; its directory is never created). When the
// file cannot be opened a line goes to the process default logger and
// logging continues on standard output alone. `stdoutFd` exists for tests.
void InitLogger(std::string_view logFile, std::string_view level, int stdoutFd = STDOUT_FILENO);

// CurrentLevel is the threshold set by InitLogger (DEBUG before it runs).
Level CurrentLevel();

// Writes one formatted line with the given prefix, ignoring the level.
void WriteLine(std::string_view prefix, std::string_view message);

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() <= DEBUG) WriteLine("[DEBUG] ", fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() <= INFO) WriteLine("[INFO] ", fmt::format(f, std::forward<Args>(args)...));
}

// Error lines pass every threshold.
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() <= ERROR) WriteLine("[ERROR] ", fmt::format(f, std::forward<Args>(args)...));
}

// ExitProcess flushes stdio and ends the process at once with `status`,
// without running destructors that running threads may still depend on.
[[noreturn]] void ExitProcess(int status);

// Fatalf writes an error line regardless of the level and exits with status 1.
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  WriteLine("[ERROR] ", fmt::format(f, std::forward<Args>(args)...));
  ExitProcess(1);
}

}  // namespace tervane::logger
