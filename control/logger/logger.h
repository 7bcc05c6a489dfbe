// The control service's levelled logger, a front for the process's one log
// (base/log_sink.h), which the engine and the pipe write to as well.
//
// Lines look like "2026/12/18 14:05:09 [INFO] message" (local time) on
// standard error and, when the log file could be opened, appended to it;
// under the journal "<6>message" on standard error. InitLogger is called
// once, first thing in the process; afterwards Infof/Errorf/Fatalf may be
// called from any thread. A line never waits for a slow output once the
// log's writer runs (log::StartWriter, started by the daemon).
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/log_sink.h"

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

// InitLogger sets the threshold of the whole log, opens log_file for
// appending (created with mode 0644 when missing; its directory is never
// created) and selects the journal's form when standard error is the
// journal. When the file cannot be opened a line says so and logging goes
// on without it. `console_fd` (tests) replaces standard error when >= 0.
void InitLogger(std::string_view log_file, std::string_view level, int console_fd = -1);

// CurrentLevel is the threshold set by InitLogger (DEBUG before it runs).
Level CurrentLevel();

// Write logs one message at `level`, subject to the threshold.
void Write(Level level, std::string_view message);

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() <= DEBUG) Write(DEBUG, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() <= INFO) Write(INFO, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() <= WARN) Write(WARN, fmt::format(f, std::forward<Args>(args)...));
}

// Error lines pass every threshold.
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Write(ERROR, fmt::format(f, std::forward<Args>(args)...));
}

// ExitProcess writes the lines logged so far (waiting at most a second) and
// ends the process at once with `status`, without running destructors that
// running threads may still depend on.
[[noreturn]] void ExitProcess(int status);

// Fatalf writes an error line and exits with status 1.
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Write(ERROR, fmt::format(f, std::forward<Args>(args)...));
  ExitProcess(1);
}

}  // namespace tervane::logger
