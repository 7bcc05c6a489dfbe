// DefaultLanes: how many parallel lanes (TUN queues, sockets sharing a
// port) the engine opens when no setting says otherwise: min(CPUs, 4).
// Parallel flows gain little beyond that here, and every lane costs a
// reading task. Thread-safe.
#pragma once

#include <algorithm>
#include <thread>

namespace tervane {

inline int DefaultLanes() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

}  // namespace tervane
