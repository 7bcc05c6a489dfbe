/*
 * Reports a failed loop-thread check, flushing the message first because abort need not flush
 * stdio.
 */
#include "base/loop_thread.h"

#include <cstdio>
#include <cstdlib>

namespace tervane {

void LoopThreadViolation(const char* file, int line) {
  std::fprintf(stderr, "%s:%d: loop-only code called off the loop thread\n", file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tervane
