// IndexTable: the device's map from the random 32-bit receiver indices this
// side hands out to the handshake attempt or keypair they belong to.
//
// Thread-safety: all methods are thread-safe. The table is split into
// shards by index, each with its own lock, so that handshake workers adding
// and removing indices at once do not queue behind one lock (nor behind the
// receive tasks' lookups). A shard lock is a leaf: no other lock is taken
// while it is held, and no operation holds two. Lookups take it for reading
// only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/error.h"
#include "base/sharded.h"
#include "base/thread_annotations.h"

namespace tervane::device {

class Peer;
struct Handshake;
struct Keypair;

struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;  // lives inside *peer
  std::shared_ptr<Keypair> keypair;
};

// randUint32 reads 4 bytes from the cryptographic random source as a
// little-endian integer.
Error randUint32(uint32_t* out);

class IndexTable {
 public:
  IndexTable() = default;
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  // Source of fresh indices; randUint32 unless a test installs another
  // before the table is used.
  std::function<Error(uint32_t*)> rand_index;

  void Init();
  // NewIndexForHandshake binds a fresh index (drawn outside the lock) to
  // the handshake. Collisions are redrawn; only a random-source failure is
  // an error.
  Error NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake, uint32_t* index);
  // SwapIndexForKeypair rebinds a present index from its handshake to the
  // keypair, keeping the peer; an absent index is left alone.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  void Delete(uint32_t index);
  // Lookup returns a copy of the entry, or an empty entry.
  IndexTableEntry Lookup(uint32_t index);
  size_t Size();

 private:
  // A power of two; indices are random, so the shards fill evenly.
  static constexpr size_t kShards = 64;
  using Shard = RWShard<std::unordered_map<uint32_t, IndexTableEntry>>;
  Shard& ShardOf(uint32_t index) { return shards_[index % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace tervane::device
