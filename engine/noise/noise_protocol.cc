/*
 * Runs the Noise IKpsk2 handshake and turns its result into transport keypairs. The initiator
 * calls CreateMessageInitiation and later ConsumeMessageResponse; the responder calls
 * ConsumeMessageInitiation and then CreateMessageResponse. Both sides feed the same values in the
 * same order into a running hash and chaining key, so any difference makes the next AEAD open
 * fail. BeginSymmetricSession then splits the chaining key into two transport keys, and on the
 * responder ReceivedWithKeypair puts the new keypair into use once data arrives under it. hs.state
 * enforces this order, and hs.mutex guards the handshake throughout.
 */
#include "engine/noise/noise_protocol.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/noise/indextable.h"

namespace tervane::device {

std::string String(handshakeState s) {
  switch (s) {
    case handshakeZeroed:
      return "handshakeZeroed";
    case handshakeInitiationCreated:
      return "handshakeInitiationCreated";
    case handshakeInitiationConsumed:
      return "handshakeInitiationConsumed";
    case handshakeResponseCreated:
      return "handshakeResponseCreated";
    case handshakeResponseConsumed:
      return "handshakeResponseConsumed";
  }
  return fmt::format("Handshake(UNKNOWN:{})", static_cast<int>(s));
}

const Error& ErrHandshakeNotConsumed() {
  static const Error e = Error::New("handshake initiation must be consumed first");
  return e;
}

// Both advance the transcript in place and take no lock; the callers below hold the mutex for
// writing.
void Handshake::mixHash(std::span<const uint8_t> data) { device::mixHash(hash, hash, data); }
void Handshake::mixKey(std::span<const uint8_t> data) { device::mixKey(chainKey, chainKey, data); }

// Ends the attempt but keeps the peer's static key, the static-static secret and the replay
// timestamp. The index table is not touched, so an entry that should go must be deleted before
// localIndex is lost here.
void Handshake::Clear() {
  setZero(localEphemeral.b);
  setZero(remoteEphemeral.b);
  setZero(chainKey);
  setZero(hash);
  localIndex = 0;
  state = handshakeZeroed;
}

// --- Wire forms.

namespace {

// Cursor over a fixed-size record.
struct Writer {
  // The cursor is not bounds-checked; the fields written must add up to the record size.
  uint8_t* p;
  void U32(uint32_t v) {
    PutU32LE(p, v);
    p += 4;
  }
  void Bytes(std::span<const uint8_t> b) {
    std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
};

struct Reader {
  const uint8_t* p;
  uint32_t U32() {
    uint32_t v = GetU32LE(p);
    p += 4;
    return v;
  }
  void Bytes(std::span<uint8_t> b) {
    std::memcpy(b.data(), p, b.size());
    p += b.size();
  }
};

// Wipes a fixed set of secrets when the scope ends, on every path.
template <size_t N>
struct Wiper {
  // Declare a Wiper after the buffers it covers, so that its destructor runs while they still
  // exist.
  std::array<std::span<uint8_t>, N> spans;
  ~Wiper() {
    for (auto s : spans) setZero(s);
  }
};
template <typename... T>
Wiper(T...) -> Wiper<sizeof...(T)>;

}  // namespace

// In WireGuard's layout: 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148 bytes, where Static is a 32-byte key
// plus tag and Timestamp 12 bytes plus tag.
void MessageInitiation::Marshal(std::span<uint8_t, MessageInitiationSize> out) const {
  Writer w{out.data()};
  w.U32(Type);
  w.U32(Sender);
  w.Bytes(Ephemeral.b);
  w.Bytes(Static);
  w.Bytes(Timestamp);
  w.Bytes(MAC1);
  w.Bytes(MAC2);
}

// Only the length is checked, and it must match exactly. The Type comparison is left to
// ConsumeMessageInitiation.
bool MessageInitiation::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageInitiationSize) return false;
  Reader r{in.data()};
  Type = r.U32();
  Sender = r.U32();
  r.Bytes(Ephemeral.b);
  r.Bytes(Static);
  r.Bytes(Timestamp);
  r.Bytes(MAC1);
  r.Bytes(MAC2);
  return true;
}

// 4 + 4 + 4 + 32 + 16 + 16 + 16 = 92 bytes; Empty is just the tag of an empty payload.
void MessageResponse::Marshal(std::span<uint8_t, MessageResponseSize> out) const {
  Writer w{out.data()};
  w.U32(Type);
  w.U32(Sender);
  w.U32(Receiver);
  w.Bytes(Ephemeral.b);
  w.Bytes(Empty);
  w.Bytes(MAC1);
  w.Bytes(MAC2);
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageResponseSize) return false;
  Reader r{in.data()};
  Type = r.U32();
  Sender = r.U32();
  Receiver = r.U32();
  r.Bytes(Ephemeral.b);
  r.Bytes(Empty);
  r.Bytes(MAC1);
  r.Bytes(MAC2);
  return true;
}

// 4 + 4 + 24 + 32 = 64 bytes; Cookie is a 16-byte value plus its tag.
void MessageCookieReply::Marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
  Writer w{out.data()};
  w.U32(Type);
  w.U32(Receiver);
  w.Bytes(Nonce);
  w.Bytes(Cookie);
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageCookieReplySize) return false;
  Reader r{in.data()};
  Type = r.U32();
  Receiver = r.U32();
  r.Bytes(Nonce);
  r.Bytes(Cookie);
  return true;
}

// Defers the X25519 until it is first needed. The flag is cleared before the computation, so a
// failure is not retried until something sets it again.
void Handshake::EnsureStaticStatic(const NoisePrivateKey& local_private) {
  if (!static_static_pending) return;
  static_static_pending = false;
  // The all-zero result of a failing X25519 is what the handshake steps test.
  (void)local_private.sharedSecret(remoteStatic, precomputedStaticStatic);
}

// --- Handshake operations.

Error noise::CreateMessageInitiation(Handshake& hs, const NoisePublicKey& local_static, uint32_t type,
                              IndexTable& table, const std::shared_ptr<Peer>& peer,
                              const NoiseEnv& env, MessageInitiation* msg) {
  WriterLock l(hs.mutex);
  Hash32 key{};
  std::array<uint8_t, 32> ss{};
  Wiper wipe{std::span<uint8_t>(key), std::span<uint8_t>(ss)};

  // Restarts the transcript, dropping whatever an earlier attempt left in hash and chainKey.
  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  if (Error err = env.new_ephemeral(&hs.localEphemeral)) return err;
  // The responder's static key goes in first; ConsumeMessageInitiation mirrors this with its own
  // public key.
  hs.mixHash(hs.remoteStatic.b);

  msg->Type = type;
  msg->Ephemeral = hs.localEphemeral.publicKey();
  hs.mixKey(msg->Ephemeral.b);
  hs.mixHash(msg->Ephemeral.b);

  if (Error err = hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) return err;
  KDF2(hs.chainKey, key, hs.chainKey, ss);
  // Each key from KDF2 seals a single field, so the fixed ZeroNonce is not repeated under one key.
  // The running hash as associated data binds the field to everything before it.
  if (!AeadSeal(msg->Static, key, ZeroNonce, local_static.b, hs.hash)) {
    return Error::New("failed to seal static key");
  }
  hs.mixHash(msg->Static);

  // All zero marks a failed X25519 with the peer's static key.
  if (isZero(hs.precomputedStaticStatic)) return errInvalidPublicKey();
  KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  tai64n::Timestamp ts = tai64n::Stamp(env.wall_now());
  if (!AeadSeal(msg->Timestamp, key, ZeroNonce, ts.b, hs.hash)) {
    return Error::New("failed to seal timestamp");
  }

  // The previous attempt's index must go before localIndex is overwritten, or its table entry
  // would keep pointing at this handshake.
  table.Delete(hs.localIndex);
  if (Error err = table.NewIndexForHandshake(peer, &hs, &msg->Sender)) return err;
  hs.localIndex = msg->Sender;

  hs.mixHash(msg->Timestamp);
  hs.state = handshakeInitiationCreated;
  return Error();
}

ConsumeResult noise::ConsumeMessageInitiation(
    const MessageInitiation& msg, uint32_t type, const NoisePrivateKey& local_private,
    const NoisePublicKey& local_static,
    const std::function<Handshake*(const NoisePublicKey&)>& find_handshake, const NoiseEnv& env,
    Handshake** hs_out, tai64n::Timestamp* ts_out) {
  if (msg.Type != type) return ConsumeResult::kRejected;

  // The transcript is built in locals, so a message that fails authentication leaves the peer's
  // handshake unchanged.
  Hash32 hash, chainKey, key{};
  std::array<uint8_t, 32> ss{};
  Wiper wipe{std::span<uint8_t>(hash), std::span<uint8_t>(chainKey), std::span<uint8_t>(key),
             std::span<uint8_t>(ss)};

  mixHash(hash, InitialHash(), local_static.b);
  mixHash(hash, hash, msg.Ephemeral.b);
  mixKey(chainKey, InitialChainKey(), msg.Ephemeral.b);

  if (local_private.sharedSecret(msg.Ephemeral, ss)) return ConsumeResult::kRejected;
  KDF2(chainKey, key, chainKey, ss);
  NoisePublicKey peer_pk;
  if (!AeadOpen(peer_pk.b, key, ZeroNonce, msg.Static, hash)) return ConsumeResult::kRejected;
  mixHash(hash, hash, msg.Static);

  // The sender is only known once Static has been opened, so the peer lookup cannot come earlier.
  Handshake* hs = find_handshake(peer_pk);
  if (hs == nullptr) return ConsumeResult::kRejected;

  tai64n::Timestamp ts;
  bool replay, flood;
  {
    ReaderLock l(hs->mutex);
    if (isZero(hs->precomputedStaticStatic)) return ConsumeResult::kRejected;
    KDF2(chainKey, key, chainKey, hs->precomputedStaticStatic);
    if (!AeadOpen(ts.b, key, ZeroNonce, msg.Timestamp, hash)) return ConsumeResult::kRejected;
    mixHash(hash, hash, msg.Timestamp);
    // An equal timestamp also counts as a replay. Both verdicts are taken only after the timestamp
    // has been authenticated.
    replay = !ts.After(hs->lastTimestamp);
    flood = env.mono_now() - hs->lastInitiationConsumption <= HandshakeInitationRate;
  }
  // Replay wins when both verdicts hold, and this is the only result that fills ts_out; hs_out is
  // set only on acceptance.
  if (replay) {
    *ts_out = ts;
    return ConsumeResult::kReplay;
  }
  if (flood) return ConsumeResult::kFlood;

  {
    WriterLock l(hs->mutex);
    hs->hash = hash;
    hs->chainKey = chainKey;
    hs->remoteIndex = msg.Sender;
    hs->remoteEphemeral = msg.Ephemeral;
    // Concurrent acceptances race here; neither value may move backwards.
    if (ts.After(hs->lastTimestamp)) hs->lastTimestamp = ts;
    MonoClock::time_point now = env.mono_now();
    if (now > hs->lastInitiationConsumption) hs->lastInitiationConsumption = now;
    hs->state = handshakeInitiationConsumed;
  }
  *hs_out = hs;
  return ConsumeResult::kAccepted;
}

Error noise::CreateMessageResponse(Handshake& hs, uint32_t type, IndexTable& table,
                            const std::shared_ptr<Peer>& peer, const NoiseEnv& env,
                            MessageResponse* msg) {
  WriterLock l(hs.mutex);
  if (hs.state != handshakeInitiationConsumed) return ErrHandshakeNotConsumed();

  // Frees the index of an earlier attempt, which the next call overwrites in place.
  table.Delete(hs.localIndex);
  if (Error err = table.NewIndexForHandshake(peer, &hs, &hs.localIndex)) return err;

  msg->Type = type;
  msg->Sender = hs.localIndex;
  msg->Receiver = hs.remoteIndex;

  if (Error err = env.new_ephemeral(&hs.localEphemeral)) return err;
  msg->Ephemeral = hs.localEphemeral.publicKey();
  hs.mixHash(msg->Ephemeral.b);
  hs.mixKey(msg->Ephemeral.b);

  std::array<uint8_t, 32> ss{};
  Hash32 tau{}, key{};
  Wiper wipe{std::span<uint8_t>(ss), std::span<uint8_t>(tau), std::span<uint8_t>(key)};
  // First ephemeral-ephemeral, then ephemeral-static. ConsumeMessageResponse must mix in the same
  // order; it reaches the second secret from its static private key and the message's ephemeral.
  if (Error err = hs.localEphemeral.sharedSecret(hs.remoteEphemeral, ss)) return err;
  hs.mixKey(ss);
  if (Error err = hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) return err;
  hs.mixKey(ss);

  // The preshared key yields the next chaining key, tau for the hash, and the key that seals the
  // empty payload.
  KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.b);
  hs.mixHash(tau);

  if (!AeadSeal(msg->Empty, key, ZeroNonce, {}, hs.hash)) {
    return Error::New("failed to seal empty payload");
  }
  hs.mixHash(msg->Empty);
  hs.state = handshakeResponseCreated;
  return Error();
}

std::shared_ptr<Peer> noise::ConsumeMessageResponse(const MessageResponse& msg, uint32_t type,
                                             const NoisePrivateKey& local_private,
                                             IndexTable& table) {
  if (msg.Type != type) return nullptr;
  // Receiver echoes the index this side sent as Sender, which leads back to the pending handshake.
  IndexTableEntry entry = table.Lookup(msg.Receiver);
  Handshake* hs = entry.handshake;
  if (hs == nullptr) return nullptr;

  Hash32 hash, chainKey, tau{}, key{};
  std::array<uint8_t, 32> ss{};
  Wiper wipe{std::span<uint8_t>(hash), std::span<uint8_t>(chainKey), std::span<uint8_t>(tau),
             std::span<uint8_t>(key), std::span<uint8_t>(ss)};
  {
    // The curve operations run under the shared lock and write only to locals; the exclusive lock
    // is taken later just to store the result.
    ReaderLock l(hs->mutex);
    if (hs->state != handshakeInitiationCreated) return nullptr;
    mixHash(hash, hs->hash, msg.Ephemeral.b);
    mixKey(chainKey, hs->chainKey, msg.Ephemeral.b);
    if (hs->localEphemeral.sharedSecret(msg.Ephemeral, ss)) return nullptr;
    mixKey(chainKey, chainKey, ss);
    setZero(ss);
    if (local_private.sharedSecret(msg.Ephemeral, ss)) return nullptr;
    mixKey(chainKey, chainKey, ss);
    setZero(ss);
    KDF3(chainKey, tau, key, chainKey, hs->presharedKey.b);
    mixHash(hash, hash, tau);
    // Opening 16 bytes leaves no plaintext; what counts is that the tag proves both sides hold the
    // same keys and transcript.
    std::array<uint8_t, 0> empty{};
    if (!AeadOpen(empty, key, ZeroNonce, msg.Empty, hash)) return nullptr;
    mixHash(hash, hash, msg.Empty);
  }
  {
    WriterLock l(hs->mutex);
    // A new initiation may have replaced the attempt while the lock was
    // released; storing this transcript then would pair its keys with the
    // newer attempt's index.
    if (hs->state != handshakeInitiationCreated || hs->localIndex != msg.Receiver) {
      return nullptr;
    }
    hs->hash = hash;
    hs->chainKey = chainKey;
    hs->remoteIndex = msg.Sender;
    hs->state = handshakeResponseConsumed;
  }
  return entry.peer;
}

// Removes only the index entry; the Keypair itself lives on while other shared_ptrs hold it.
void noise::DeleteKeypair(IndexTable& table, const std::shared_ptr<Keypair>& kp) {
  if (kp) table.Delete(kp->localIndex);
}

Error noise::BeginSymmetricSession(Handshake& hs, Keypairs& keypairs, IndexTable& table,
                            const NoiseEnv& env) {
  WriterLock l(hs.mutex);
  Hash32 send_key{}, recv_key{};
  Wiper wipe{std::span<uint8_t>(send_key), std::span<uint8_t>(recv_key)};
  bool isInitiator;
  if (hs.state == handshakeResponseConsumed) {
    KDF2(send_key, recv_key, hs.chainKey, {});
    isInitiator = true;
  } else if (hs.state == handshakeResponseCreated) {
    // The outputs are swapped against the initiator's branch: the first key protects
    // initiator-to-responder traffic, so one side sends with it and the other receives with it.
    KDF2(recv_key, send_key, hs.chainKey, {});
    isInitiator = false;
  } else {
    return Errorf("invalid state for keypair derivation: {}", String(hs.state));
  }

  setZero(hs.chainKey);
  setZero(hs.hash);
  setZero(hs.localEphemeral.b);
  // A finished handshake can start only one session; a second call now ends in the invalid state
  // error.
  hs.state = handshakeZeroed;

  auto kp = std::make_shared<Keypair>();
  if (!kp->send.Init(send_key) || !kp->receive.Init(recv_key)) {
    return Error::New("failed to key transport ciphers");
  }
  kp->created = env.mono_now();
  kp->replayFilter.Reset();
  kp->isInitiator = isInitiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;

  // The index stays the same but now leads to the keypair, so the peer can keep addressing it.
  table.SwapIndexForKeypair(hs.localIndex, kp);
  // The keypair owns the index from here. If it stayed, the next handshake message created would
  // delete the live session's entry.
  hs.localIndex = 0;

  WriterLock kl(keypairs.mu);
  std::shared_ptr<Keypair> previous = std::move(keypairs.previous);
  std::shared_ptr<Keypair> next = keypairs.next;
  std::shared_ptr<Keypair> current = keypairs.current;
  // The response proved that the peer has the keys, so the initiator sends with kp at once. From
  // slots (previous P, current C, next N) the result is (N, kp, none) with C and P deleted, or (C,
  // kp, none) with P deleted if next was empty.
  if (isInitiator) {
    if (next) {
      keypairs.SetNextLocked(nullptr);
      keypairs.previous = next;
      DeleteKeypair(table, current);
    } else {
      keypairs.previous = current;
    }
    DeleteKeypair(table, previous);
    keypairs.current = kp;
  } else {
    // The responder cannot yet know that its response arrived, so kp waits in next: (P, C, N)
    // becomes (none, C, kp), and sending continues on C.
    keypairs.SetNextLocked(kp);
    DeleteKeypair(table, next);
    keypairs.previous = nullptr;
    DeleteKeypair(table, previous);
  }
  return Error();
}

bool noise::ReceivedWithKeypair(Keypairs& keypairs, const Keypair* kp, IndexTable& table) {
  // Packets on an established keypair leave here without taking the lock.
  if (kp == nullptr || keypairs.LoadNextRaw() != kp) return false;
  WriterLock l(keypairs.mu);
  // Repeated under the lock, since another thread may have promoted or replaced next in the
  // meantime.
  if (keypairs.next.get() != kp) return false;
  // Shifts (P, C, N) to (C, N, none) and deletes P's index, while C stays in previous for packets
  // still in flight.
  std::shared_ptr<Keypair> old = std::move(keypairs.previous);
  keypairs.previous = std::move(keypairs.current);
  DeleteKeypair(table, old);
  keypairs.current = keypairs.next;
  keypairs.SetNextLocked(nullptr);
  return true;
}

}  // namespace tervane::device
