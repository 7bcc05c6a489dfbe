// DefaultLanes: how many parallel lanes (TUN queues, sockets sharing a
// port) the engine opens when no setting says otherwise: min(usable CPUs,
// 4).
// Parallel flows gain little beyond that here, and every lane costs a
// reading task. Thread-safe.
#pragma once

#include <algorithm>

#include "base/cpus.h"

namespace tervane {

inline int DefaultLanes() {
  return std::clamp(UsableCpus(), 1, 4);
}

}  // namespace tervane
