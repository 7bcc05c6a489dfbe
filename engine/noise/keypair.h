// Keypair: the two directional transport ciphers of one session, with the
// send counter and the receive-side replay filter. Keypairs: a peer's three
// slots (previous, current, next).
//
// A Keypair is created by BeginSymmetricSession and shared (shared_ptr) by
// the slots, its index-table entry and every queued message that refers to
// it. Apart from sendNonce (atomic) and replayFilter (sequential receiver
// only) it is immutable after creation, so send/receive may be used from any
// number of threads at once.
//
// Keypairs: mu guards current and previous and serialises every writer of
// next; next_raw mirrors next so that the receive path can test "is this the
// waiting keypair?" without a lock. Lock order: peer handshake mutex ->
// Keypairs::mu -> index table lock.
#pragma once

#include <openssl/aead.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "base/thread_annotations.h"
#include "engine/replay/replay.h"

namespace tervane::device {

class Device;
class IndexTable;

// AEAD is a keyed ChaCha20-Poly1305 instance. Seal and Open are const and
// safe to call concurrently; they never allocate.
class AEAD {
 public:
  AEAD() = default;
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Init keys the instance; false on failure (never for a 32-byte key).
  bool Init(std::span<const uint8_t, 32> key);

  // Seal encrypts `in` into `out` (out may equal in.data(): in place) and
  // appends the 16-byte tag; out must hold in.size() + 16 bytes. Returns
  // the bytes written, or 0 on failure.
  size_t Seal(std::span<uint8_t> out, std::span<const uint8_t, 12> nonce,
              std::span<const uint8_t> in, std::span<const uint8_t> ad = {}) const;
  // Open verifies and decrypts `in` (ciphertext and tag) into `out` (may be
  // in place). Returns false on a bad tag or short input; *n = plaintext
  // length.
  bool Open(std::span<uint8_t> out, size_t* n, std::span<const uint8_t, 12> nonce,
            std::span<const uint8_t> in, std::span<const uint8_t> ad = {}) const;

 private:
  EVP_AEAD_CTX ctx_{};
  bool ready_ = false;
};

struct Keypair {
  // Next counter to send; set to RejectAfterNonce to retire the keypair.
  // Senders use fetch_add with relaxed order: each counter value is taken
  // once and no other data is published through it.
  std::atomic<uint64_t> sendNonce{0};
  AEAD send;
  AEAD receive;
  replay::Filter replayFilter;  // sequential receiver only
  bool isInitiator = false;
  // Monotonic, so the age limits survive wall-clock steps.
  std::chrono::steady_clock::time_point created;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

class Keypairs {
 public:
  // Current returns the keypair used for sending, or null.
  std::shared_ptr<Keypair> Current() {
    ReaderLock l(mu);
    return current;
  }
  // LoadNextRaw is the lock-free read of the waiting keypair's identity; only
  // compare it, never dereference it.
  const Keypair* LoadNextRaw() const {
    // Acquire pairs with the release store in SetNextLocked.
    return next_raw.load(std::memory_order_acquire);
  }
  void SetNextLocked(std::shared_ptr<Keypair> kp) TV_REQUIRES(mu) {
    // Release: a reader that sees the pointer also sees the keypair's
    // construction (it only compares, but keep the pairing honest).
    next_raw.store(kp.get(), std::memory_order_release);
    next = std::move(kp);
  }

  RWMutex mu;
  std::shared_ptr<Keypair> current TV_GUARDED_BY(mu);
  std::shared_ptr<Keypair> previous TV_GUARDED_BY(mu);
  std::shared_ptr<Keypair> next TV_GUARDED_BY(mu);  // write only via SetNextLocked
  std::atomic<const Keypair*> next_raw{nullptr};
};

}  // namespace tervane::device
