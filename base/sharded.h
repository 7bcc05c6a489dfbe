// RWShard: one shard of a table split by key so that unrelated keys do not
// contend for one lock: the map and the read-write lock that guards it.
// ShardedSize counts the entries of an array of such shards.
//
// Thread-safety: a shard's table only under its mu. ShardedSize takes each
// shard's read lock in turn (never two at once), so its sum is not a snapshot
// across shards while writers run.
#pragma once

#include <array>
#include <cstddef>

#include "base/thread_annotations.h"

namespace tervane {

template <typename Map>
struct RWShard {
  RWMutex mu;
  Map table TV_GUARDED_BY(mu);
};

template <typename Map, size_t N>
size_t ShardedSize(std::array<RWShard<Map>, N>& shards) {
  size_t n = 0;
  for (RWShard<Map>& sh : shards) {
    ReaderLock l(sh.mu);
    n += sh.table.size();
  }
  return n;
}

}  // namespace tervane
