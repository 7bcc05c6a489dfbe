/*
 * Names the calling thread, cutting the name to 15 bytes so the zeroed 16-byte buffer always keeps
 * a terminator.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tervane {

void SetThreadName(std::string_view name) {
  std::array<char, 16> buf{};
  const size_t n = std::min(name.size(), buf.size() - 1);
  std::memcpy(buf.data(), name.data(), n);
  (void)pthread_setname_np(pthread_self(), buf.data());
}

}  // namespace tervane
