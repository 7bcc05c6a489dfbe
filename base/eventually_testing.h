// Eventually: the tests' way to wait for a condition another thread brings
// about. Test support only.
#pragma once

#include <chrono>
#include <thread>

namespace tervane {

// Eventually polls `cond` until it holds or a generous deadline (10 s)
// passes; it never asserts a duration, so a slow machine cannot fail it.
template <typename F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tervane
