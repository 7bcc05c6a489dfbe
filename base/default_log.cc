#include "base/default_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/format.h"

namespace tervane {

namespace {
// Relaxed: the descriptor is a plain configuration value, not a hand-off.
std::atomic<int> g_fd{2};
}  // namespace

void SetDefaultLogFd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

void DefaultLog(std::string_view message) {
  std::string line = LogTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  const int fd = g_fd.load(std::memory_order_relaxed);
  const char* p = line.data();
  size_t left = line.size();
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

}  // namespace tervane
