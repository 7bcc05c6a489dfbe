/*
 * Forwards the default logger's calls to the process's log, fixing the message level at info.
 */
#include "base/default_log.h"

#include "base/log_sink.h"

namespace tervane {

void DefaultLog(std::string_view message) { log::Write(log::Level::kInfo, message); }

void DefaultLogLines(std::string_view lines) { log::WriteLines(log::Level::kInfo, lines); }

void SetDefaultLogFd(int fd) { log::SetConsoleFd(fd); }

}  // namespace tervane
