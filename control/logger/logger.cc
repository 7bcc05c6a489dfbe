#include "control/logger/logger.h"

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/default_log.h"
#include "base/error.h"
#include "base/format.h"
#include "base/thread_annotations.h"

namespace tervane::logger {

namespace {

// Relaxed atomics: InitLogger stores these before other threads exist; the
// atomics only keep test re-initialisation free of data races.
std::atomic<int> g_level{DEBUG};
std::atomic<int> g_stdout_fd{STDOUT_FILENO};
std::atomic<int> g_file_fd{-1};

// Serialises lines so the stdout and file copies of two lines keep one order.
Mutex g_write_mu;

// WriteAll writes the whole buffer, retrying on EINTR and short writes.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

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

void InitLogger(std::string_view logFile, std::string_view level, int stdoutFd) {
  g_level.store(ParseLevel(level), std::memory_order_relaxed);
  g_stdout_fd.store(stdoutFd, std::memory_order_relaxed);
  int fd = -1;
  if (!logFile.empty()) {
    const std::string path(logFile);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      Error err = Error::FromErrno("open " + path, errno);
      DefaultLogf("无法打开日志文件 {}，使用stdout: {}\n", path, err);
    }
  }
  // Re-initialisation happens only in tests; drop the earlier file.
  int old = g_file_fd.exchange(fd, std::memory_order_relaxed);
  if (old >= 0) ::close(old);
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void WriteLine(std::string_view prefix, std::string_view message) {
  std::string line = LogTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line.append(prefix);
  line.append(message);
  if (line.back() != '\n') line += '\n';
  MutexLock l(g_write_mu);
  // A line that could not reach standard output is not passed on to the
  // file either: the tee stops at its first failing target.
  if (!WriteAll(g_stdout_fd.load(std::memory_order_relaxed), line)) return;
  const int file = g_file_fd.load(std::memory_order_relaxed);
  if (file >= 0) WriteAll(file, line);
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tervane::logger
