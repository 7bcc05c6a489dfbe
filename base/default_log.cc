#include "base/default_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "base/format.h"

namespace tervane {

namespace {
// Relaxed: the descriptor is a plain configuration value, not a hand-off.
std::atomic<int> g_fd{2};
}  // namespace

void SetDefaultLogFd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

namespace {

// The stamp changes once a second while a busy path may log a line per
// packet: each thread keeps the last one (local-time conversion takes a
// process-wide lock).
const std::string& CurrentStamp() {
  thread_local std::time_t stampSecond = -1;
  thread_local std::string stamp;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != stampSecond) {
    stamp = LogTimestamp(now);
    stampSecond = second;
  }
  return stamp;
}

void AppendLine(std::string& out, const std::string& stamp, std::string_view message) {
  out.append(stamp);
  out += ' ';
  out.append(message);
  if (out.back() != '\n') out += '\n';
}

void WriteAll(std::string_view text) {
  const int fd = g_fd.load(std::memory_order_relaxed);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void DefaultLog(std::string_view message) {
  thread_local std::string line;  // reused: no allocation per line
  line.clear();
  AppendLine(line, CurrentStamp(), message);
  WriteAll(line);
}

void DefaultLogLines(std::string_view lines) {
  thread_local std::string out;
  out.clear();
  const std::string& stamp = CurrentStamp();
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    AppendLine(out, stamp, lines.substr(0, nl));
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
  }
  WriteAll(out);
}

}  // namespace tervane
