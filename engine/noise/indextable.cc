/*
 * Hands out random indices and resolves them to their owners. An entry starts bound to a
 * handshake, may be switched to a keypair, and ends with Delete. Each of these steps locks just
 * the shard the index falls in, index modulo 64: index 70 lives in shard 6.
 */
#include "engine/noise/indextable.h"

#include <openssl/rand.h>

namespace tervane::device {

Error randUint32(uint32_t* out) {
  uint8_t b[4];
  if (RAND_bytes(b, sizeof(b)) != 1) return Error::New("crypto/rand: failed to read random data");
  *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return Error();
}

void IndexTable::Init() {
  for (Shard& sh : shards_) {
    WriterLock l(sh.mu);
    sh.table.clear();
  }
}

Error IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake,
                                       uint32_t* index) {
  for (;;) {
    // Draw outside the lock; probe under the read lock first so that
    // concurrent lookups are not held up by a collision retry.
    uint32_t i = 0;
    Error err = rand_index ? rand_index(&i) : randUint32(&i);
    if (err) {
      *index = i;
      return err;
    }
    Shard& sh = ShardOf(i);
    {
      ReaderLock l(sh.mu);
      if (sh.table.contains(i)) continue;
    }
    WriterLock l(sh.mu);
    // Another thread may have inserted the same index between the two locks. The peer is moved
    // only after this check, so a retry still has it.
    if (sh.table.contains(i)) continue;
    sh.table[i] = IndexTableEntry{std::move(peer), handshake, nullptr};
    *index = i;
    return Error();
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  Shard& sh = ShardOf(index);
  WriterLock l(sh.mu);
  auto it = sh.table.find(index);
  // Inserting here would bring back a deleted index, without its peer.
  if (it == sh.table.end()) return;
  it->second.keypair = std::move(keypair);
  it->second.handshake = nullptr;
}

void IndexTable::Delete(uint32_t index) {
  Shard& sh = ShardOf(index);
  WriterLock l(sh.mu);
  sh.table.erase(index);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) {
  Shard& sh = ShardOf(index);
  ReaderLock l(sh.mu);
  auto it = sh.table.find(index);
  if (it == sh.table.end()) return {};
  // The copied shared pointers keep peer and keypair alive even if the index is deleted right
  // after.
  return it->second;
}

size_t IndexTable::Size() { return ShardedSize(shards_); }

}  // namespace tervane::device
