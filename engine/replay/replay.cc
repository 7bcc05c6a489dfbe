#include "engine/replay/replay.h"

namespace tervane::replay {

void Filter::Reset() {
  last_ = 0;
  ring_[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index_block = counter >> blockBitLog;
  if (counter > last_) {
    // Move the window forward, clearing the blocks it moves over (at most
    // the whole ring).
    uint64_t current = last_ >> blockBitLog;
    uint64_t diff = index_block - current;
    if (diff > ringBlocks) diff = ringBlocks;
    for (uint64_t i = current + 1; i <= current + diff; i++) ring_[i & blockMask] = 0;
    last_ = counter;
  } else if (last_ - counter > windowSize) {
    return false;
  }
  index_block &= blockMask;
  uint64_t old = ring_[index_block];
  uint64_t now = old | uint64_t{1} << (counter & bitMask);
  ring_[index_block] = now;
  return old != now;
}

}  // namespace tervane::replay
