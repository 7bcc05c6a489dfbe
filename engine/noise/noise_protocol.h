// The Noise IKpsk2 handshake: the per-peer Handshake record with its state
// machine, the four handshake message records with their little-endian wire
// forms, and the operations that create and consume them and turn a finished
// handshake into a session Keypair.
//
// Device and Peer carry the public entry points (Device::CreateMessageInitiation
// and friends, declared in device.h / peer.h); they take the device-level
// locks and read the configured type words, then call the functions of the
// same name in namespace noise below, which hold the peer's handshake mutex (and Keypairs::mu, the index
// table lock) themselves. The free functions are usable on their own, which
// is how the known-answer tests drive them.
//
// Lock order: static identity -> peer table -> Handshake::mutex ->
// Keypairs::mu -> index table.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/noise/constants.h"
#include "engine/noise/keypair.h"
#include "engine/noise/noise_helpers.h"
#include "engine/noise/noise_types.h"
#include "engine/tai64n/tai64n.h"

namespace tervane::device {

class Peer;
class IndexTable;

using MonoClock = std::chrono::steady_clock;

enum handshakeState : int {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};

// String returns the state's name, or "Handshake(UNKNOWN:%d)".
std::string String(handshakeState s);

struct Handshake {
  RWMutex mutex;
  handshakeState state TV_GUARDED_BY(mutex) = handshakeZeroed;
  Hash32 hash TV_GUARDED_BY(mutex){};
  Hash32 chainKey TV_GUARDED_BY(mutex){};
  NoisePresharedKey presharedKey TV_GUARDED_BY(mutex);
  NoisePrivateKey localEphemeral TV_GUARDED_BY(mutex);
  uint32_t localIndex TV_GUARDED_BY(mutex) = 0;
  uint32_t remoteIndex TV_GUARDED_BY(mutex) = 0;
  NoisePublicKey remoteStatic TV_GUARDED_BY(mutex);
  NoisePublicKey remoteEphemeral TV_GUARDED_BY(mutex);
  Hash32 precomputedStaticStatic TV_GUARDED_BY(mutex){};
  // True while precomputedStaticStatic is still to be derived from the
  // static identity. It is derived on first use, so configuring or re-keying
  // 100,000 peers costs no X25519 per peer up front.
  bool static_static_pending TV_GUARDED_BY(mutex) = false;
  tai64n::Timestamp lastTimestamp TV_GUARDED_BY(mutex);
  MonoClock::time_point lastInitiationConsumption TV_GUARDED_BY(mutex){};
  // Written and read by the send path.
  MonoClock::time_point lastSentHandshake TV_GUARDED_BY(mutex){};

  void mixHash(std::span<const uint8_t> data) TV_REQUIRES(mutex);
  void mixKey(std::span<const uint8_t> data) TV_REQUIRES(mutex);
  // Clear zeroes the ephemeral keys, chain key and hash, sets localIndex to 0
  // and the state to handshakeZeroed. The caller removes the old index from
  // the index table itself.
  void Clear() TV_REQUIRES(mutex);
  // EnsureStaticStatic derives precomputedStaticStatic from `local_private`
  // when it is pending (a failing X25519 leaves it all zero, and handshakes
  // with this peer then fail). The caller holds the static identity that
  // `local_private` belongs to for reading, so the key cannot change between
  // this and the handshake step that uses the result.
  void EnsureStaticStatic(const NoisePrivateKey& local_private) TV_REQUIRES(mutex);
};

// Message records. Fields in wire order; Marshal writes exactly the record's
// size, Unmarshal accepts exactly that size.
struct MessageInitiation {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  NoisePublicKey Ephemeral;
  std::array<uint8_t, NoisePublicKeySize + kChacha20Poly1305Overhead> Static{};
  std::array<uint8_t, tai64n::TimestampSize + kChacha20Poly1305Overhead> Timestamp{};
  Mac16 MAC1{};
  Mac16 MAC2{};

  void Marshal(std::span<uint8_t, MessageInitiationSize> out) const;
  bool Unmarshal(std::span<const uint8_t> in);
};

struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  NoisePublicKey Ephemeral;
  std::array<uint8_t, kChacha20Poly1305Overhead> Empty{};
  Mac16 MAC1{};
  Mac16 MAC2{};

  void Marshal(std::span<uint8_t, MessageResponseSize> out) const;
  bool Unmarshal(std::span<const uint8_t> in);
};

struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, kBlake2sSize128 + kChacha20Poly1305Overhead> Cookie{};

  void Marshal(std::span<uint8_t, MessageCookieReplySize> out) const;
  bool Unmarshal(std::span<const uint8_t> in);
};

// Little-endian helpers for the transport header and message fields.
inline void PutU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void PutU64LE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetU32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t GetU64LE(const uint8_t* p) {
  return uint64_t(GetU32LE(p)) | uint64_t(GetU32LE(p + 4)) << 32;
}

// NoiseEnv holds the handshake's sources of randomness and time, so tests
// can reproduce published exchanges byte for byte. Defaults: newPrivateKey,
// the system wall clock (timestamps) and the monotonic clock (rates, ages).
struct NoiseEnv {
  std::function<Error(NoisePrivateKey*)> new_ephemeral = newPrivateKey;
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
  std::function<MonoClock::time_point()> mono_now = [] { return MonoClock::now(); };
};

enum class ConsumeResult { kAccepted, kRejected, kReplay, kFlood };

// --- Handshake operations on explicit parts. Each is the core of the
// Device/Peer operation of the same name, which wraps it (hence the
// namespace: device.h and peer.h own the unqualified names). Every function
// takes hs.mutex itself.
namespace noise {

// CreateMessageInitiation: REQUIRES the caller to hold the static identity
// for reading (local_static is its public key). `type` is the initiation type
// word in force.
Error CreateMessageInitiation(Handshake& hs, const NoisePublicKey& local_static, uint32_t type,
                              IndexTable& table, const std::shared_ptr<Peer>& peer,
                              const NoiseEnv& env, MessageInitiation* msg);

// ConsumeMessageInitiation checks an initiation against the device's static
// keys. find_handshake maps the decrypted initiator key to the handshake of a
// configured, running peer (or null). On kReplay `*ts` holds the offending
// timestamp; on kAccepted `*hs_out` is the peer's handshake.
ConsumeResult ConsumeMessageInitiation(
    const MessageInitiation& msg, uint32_t type, const NoisePrivateKey& local_private,
    const NoisePublicKey& local_static,
    const std::function<Handshake*(const NoisePublicKey&)>& find_handshake, const NoiseEnv& env,
    Handshake** hs_out, tai64n::Timestamp* ts);

Error CreateMessageResponse(Handshake& hs, uint32_t type, IndexTable& table,
                            const std::shared_ptr<Peer>& peer, const NoiseEnv& env,
                            MessageResponse* msg);

// ConsumeMessageResponse: REQUIRES the static identity read-held by the
// caller. Returns the entry's peer on success, else null.
std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg, uint32_t type,
                                             const NoisePrivateKey& local_private,
                                             IndexTable& table);

// BeginSymmetricSession derives the session keypair and rotates the slots.
Error BeginSymmetricSession(Handshake& hs, Keypairs& keypairs, IndexTable& table,
                            const NoiseEnv& env);

// ReceivedWithKeypair promotes `kp` from next to current when it is the
// waiting keypair; lock-free when it is not.
bool ReceivedWithKeypair(Keypairs& keypairs, const Keypair* kp, IndexTable& table);

// DeleteKeypair removes a keypair's index from the table (null: nothing).
void DeleteKeypair(IndexTable& table, const std::shared_ptr<Keypair>& kp);

}  // namespace noise

// Error texts.
const Error& ErrHandshakeNotConsumed();  // "handshake initiation must be consumed first"

}  // namespace tervane::device
