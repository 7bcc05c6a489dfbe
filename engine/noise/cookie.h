// CookieChecker (one per device) verifies MAC1/MAC2 of received handshake
// messages and builds cookie replies; CookieGenerator (one per peer) writes
// MAC1/MAC2 into messages sent to that peer and accepts the peer's cookie
// replies.
//
// Messages are whole serialized initiations (148 bytes) or responses (92):
// MAC1 sits at L-32, MAC2 at L-16. Callers guarantee those lengths.
//
// Thread-safety: both classes are thread-safe. CookieChecker: checks and
// replies share the read lock, Init and the secret renewal take it for
// writing. CookieGenerator: AddMacs and ConsumeReply take the write lock, so
// a reply is always verified against a consistent lastMAC1. Both locks are
// leaves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/noise/noise_protocol.h"
#include "engine/noise/noise_types.h"

namespace tervane::device {

using WallClock = std::chrono::system_clock;

// CryptoRandBytes fills `out` from the system's cryptographic random source.
Error CryptoRandBytes(std::span<uint8_t> out);

// MacKeys are a CookieChecker's keys as of one moment, for a caller that
// checks a batch of messages without taking the checker's lock for each
// (CookieChecker::Snapshot). The MAC1 key is public (derived from our public
// key); the cookie secret is not, so the destructor and Clear wipe it.
// Not thread-safe: one per caller.
struct MacKeys {
  MacKeys() = default;
  MacKeys(const MacKeys&) = delete;
  MacKeys& operator=(const MacKeys&) = delete;
  ~MacKeys() { Clear(); }
  void Clear();

  Hash32 mac1_key{};
  Hash32 secret{};
  bool secret_fresh = false;  // drawn and at most CookieRefreshTime old

  // CheckMAC1 and CheckMAC2 answer as the checker's would with these keys;
  // CheckMAC2 refuses an all-zero MAC2 (no cookie held) without hashing.
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
};

class CookieChecker {
 public:
  // Clock, replaceable by tests before use.
  std::function<WallClock::time_point()> timeNow = [] { return WallClock::now(); };
  // Random source for the cookie secret and reply nonces (tests replace it).
  std::function<Error(std::span<uint8_t>)> rand_bytes = CryptoRandBytes;

  // Init keys the checker with the device's public key and forgets the
  // secret, so the next CreateReply draws a new one.
  void Init(const NoisePublicKey& pk);
  bool CheckMAC1(std::span<const uint8_t> msg);
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // Snapshot copies the keys the two checks use into *out, under the read
  // lock once.
  void Snapshot(MacKeys* out);
  // CreateReply builds the cookie reply to `msg` for the sender at `src`.
  // `type` is the cookie-reply type word in force (the caller holds the
  // obfuscation-settings lock).
  Error CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src,
                    uint32_t type, MessageCookieReply* reply);

 private:
  RWMutex mu_;
  struct {
    Hash32 key{};
  } mac1_ TV_GUARDED_BY(mu_);
  struct {
    Hash32 secret{};
    WallClock::time_point secretSet{};  // zero: never
    Hash32 encryptionKey{};
  } mac2_ TV_GUARDED_BY(mu_);
};

class CookieGenerator {
 public:
  std::function<WallClock::time_point()> timeNow = [] { return WallClock::now(); };

  // Init keys the generator with the peer's public key, forgetting any cookie.
  void Init(const NoisePublicKey& pk);
  // AddMacs writes MAC1 and, with a cookie younger than CookieRefreshTime
  // (inclusive), MAC2 into the serialized message.
  void AddMacs(std::span<uint8_t> msg);
  // ConsumeReply accepts a cookie that answers the last message sent.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  RWMutex mu_;
  struct {
    Hash32 key{};
  } mac1_ TV_GUARDED_BY(mu_);
  struct {
    Mac16 cookie{};
    WallClock::time_point cookieSet{};
    bool hasLastMAC1 = false;
    Mac16 lastMAC1{};
    Hash32 encryptionKey{};
  } mac2_ TV_GUARDED_BY(mu_);
};

}  // namespace tervane::device
