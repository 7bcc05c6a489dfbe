// Filter: the receive-side replay window of one keypair.
//
// A ring of 128 blocks of 64 bits remembers which counters were accepted;
// every counter up to windowSize (8128) below the greatest accepted one is
// accepted exactly once. Work per call is constant: a forward jump clears at
// most ringBlocks blocks.
//
// Thread-safety: none. Only the peer's sequential receiver uses a Filter.
// The zero value is an empty filter ready for use.
#pragma once

#include <array>
#include <cstdint>

namespace tervane::replay {

inline constexpr int blockBitLog = 6;
inline constexpr uint64_t blockBits = 1 << blockBitLog;
inline constexpr uint64_t ringBlocks = 1 << 7;
inline constexpr uint64_t windowSize = (ringBlocks - 1) * blockBits;
inline constexpr uint64_t blockMask = ringBlocks - 1;
inline constexpr uint64_t bitMask = blockBits - 1;

class Filter {
 public:
  // Reset makes the filter behave as empty. Only block 0 is cleared: the
  // others are cleared as the window moves over them.
  void Reset();

  // ValidateCounter returns true when `counter` is below `limit`, within the
  // window and not seen before; it then marks the counter as seen.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, ringBlocks> ring_{};
};

}  // namespace tervane::replay
