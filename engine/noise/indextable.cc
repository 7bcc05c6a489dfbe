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
  WriterLock l(mu_);
  table_.clear();
}

Error IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake,
                                       uint32_t* index) {
  for (;;) {
    // Draw outside the lock; probe under the read lock first so that
    // concurrent lookups are not held up by a collision retry.
    uint32_t i = 0;
    Error err = randIndex ? randIndex(&i) : randUint32(&i);
    if (err) {
      *index = i;
      return err;
    }
    {
      ReaderLock l(mu_);
      if (table_.contains(i)) continue;
    }
    WriterLock l(mu_);
    if (table_.contains(i)) continue;
    table_[i] = IndexTableEntry{std::move(peer), handshake, nullptr};
    *index = i;
    return Error();
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  WriterLock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.keypair = std::move(keypair);
  it->second.handshake = nullptr;
}

void IndexTable::Delete(uint32_t index) {
  WriterLock l(mu_);
  table_.erase(index);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) {
  ReaderLock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return {};
  return it->second;
}

size_t IndexTable::Size() {
  ReaderLock l(mu_);
  return table_.size();
}

}  // namespace tervane::device
