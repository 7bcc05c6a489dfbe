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

const Error& errHandshakeNotConsumed() {
  static const Error e = Error::New("handshake initiation must be consumed first");
  return e;
}

void Handshake::mixHash(std::span<const uint8_t> data) { device::mixHash(hash, hash, data); }
void Handshake::mixKey(std::span<const uint8_t> data) { device::mixKey(chainKey, chainKey, data); }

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
  uint8_t* p;
  void u32(uint32_t v) {
    putU32LE(p, v);
    p += 4;
  }
  void bytes(std::span<const uint8_t> b) {
    std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
};

struct Reader {
  const uint8_t* p;
  uint32_t u32() {
    uint32_t v = getU32LE(p);
    p += 4;
    return v;
  }
  void bytes(std::span<uint8_t> b) {
    std::memcpy(b.data(), p, b.size());
    p += b.size();
  }
};

// Wipes a fixed set of secrets when the scope ends, on every path.
template <size_t N>
struct Wiper {
  std::array<std::span<uint8_t>, N> spans;
  ~Wiper() {
    for (auto s : spans) setZero(s);
  }
};
template <typename... T>
Wiper(T...) -> Wiper<sizeof...(T)>;

}  // namespace

void MessageInitiation::marshal(std::span<uint8_t, MessageInitiationSize> out) const {
  Writer w{out.data()};
  w.u32(Type);
  w.u32(Sender);
  w.bytes(Ephemeral.b);
  w.bytes(Static);
  w.bytes(Timestamp);
  w.bytes(MAC1);
  w.bytes(MAC2);
}

bool MessageInitiation::unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageInitiationSize) return false;
  Reader r{in.data()};
  Type = r.u32();
  Sender = r.u32();
  r.bytes(Ephemeral.b);
  r.bytes(Static);
  r.bytes(Timestamp);
  r.bytes(MAC1);
  r.bytes(MAC2);
  return true;
}

void MessageResponse::marshal(std::span<uint8_t, MessageResponseSize> out) const {
  Writer w{out.data()};
  w.u32(Type);
  w.u32(Sender);
  w.u32(Receiver);
  w.bytes(Ephemeral.b);
  w.bytes(Empty);
  w.bytes(MAC1);
  w.bytes(MAC2);
}

bool MessageResponse::unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageResponseSize) return false;
  Reader r{in.data()};
  Type = r.u32();
  Sender = r.u32();
  Receiver = r.u32();
  r.bytes(Ephemeral.b);
  r.bytes(Empty);
  r.bytes(MAC1);
  r.bytes(MAC2);
  return true;
}

void MessageCookieReply::marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
  Writer w{out.data()};
  w.u32(Type);
  w.u32(Receiver);
  w.bytes(Nonce);
  w.bytes(Cookie);
}

bool MessageCookieReply::unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageCookieReplySize) return false;
  Reader r{in.data()};
  Type = r.u32();
  Receiver = r.u32();
  r.bytes(Nonce);
  r.bytes(Cookie);
  return true;
}

void Handshake::EnsureStaticStatic(const NoisePrivateKey& localPrivate) {
  if (!staticStaticPending) return;
  staticStaticPending = false;
  // The all-zero result of a failing X25519 is what the handshake steps test.
  (void)localPrivate.sharedSecret(remoteStatic, precomputedStaticStatic);
}

// --- Handshake operations.

Error createMessageInitiation(Handshake& hs, const NoisePublicKey& localStatic, uint32_t type,
                              IndexTable& table, const std::shared_ptr<Peer>& peer,
                              const NoiseEnv& env, MessageInitiation* msg) {
  WriterLock l(hs.mutex);
  Hash32 key{};
  std::array<uint8_t, 32> ss{};
  Wiper wipe{std::span<uint8_t>(key), std::span<uint8_t>(ss)};

  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  if (Error err = env.newEphemeral(&hs.localEphemeral)) return err;
  hs.mixHash(hs.remoteStatic.b);

  msg->Type = type;
  msg->Ephemeral = hs.localEphemeral.publicKey();
  hs.mixKey(msg->Ephemeral.b);
  hs.mixHash(msg->Ephemeral.b);

  if (Error err = hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) return err;
  KDF2(hs.chainKey, key, hs.chainKey, ss);
  if (!aeadSeal(msg->Static, key, ZeroNonce, localStatic.b, hs.hash)) {
    return Error::New("failed to seal static key");
  }
  hs.mixHash(msg->Static);

  if (isZero(hs.precomputedStaticStatic)) return errInvalidPublicKey();
  KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  tai64n::Timestamp ts = tai64n::stamp(env.wallNow());
  if (!aeadSeal(msg->Timestamp, key, ZeroNonce, ts.b, hs.hash)) {
    return Error::New("failed to seal timestamp");
  }

  table.Delete(hs.localIndex);
  if (Error err = table.NewIndexForHandshake(peer, &hs, &msg->Sender)) return err;
  hs.localIndex = msg->Sender;

  hs.mixHash(msg->Timestamp);
  hs.state = handshakeInitiationCreated;
  return Error();
}

ConsumeResult consumeMessageInitiation(
    const MessageInitiation& msg, uint32_t type, const NoisePrivateKey& localPrivate,
    const NoisePublicKey& localStatic,
    const std::function<Handshake*(const NoisePublicKey&)>& findHandshake, const NoiseEnv& env,
    Handshake** hsOut, tai64n::Timestamp* tsOut) {
  if (msg.Type != type) return ConsumeResult::kRejected;

  Hash32 hash, chainKey, key{};
  std::array<uint8_t, 32> ss{};
  Wiper wipe{std::span<uint8_t>(hash), std::span<uint8_t>(chainKey), std::span<uint8_t>(key),
             std::span<uint8_t>(ss)};

  mixHash(hash, InitialHash(), localStatic.b);
  mixHash(hash, hash, msg.Ephemeral.b);
  mixKey(chainKey, InitialChainKey(), msg.Ephemeral.b);

  if (localPrivate.sharedSecret(msg.Ephemeral, ss)) return ConsumeResult::kRejected;
  KDF2(chainKey, key, chainKey, ss);
  NoisePublicKey peerPK;
  if (!aeadOpen(peerPK.b, key, ZeroNonce, msg.Static, hash)) return ConsumeResult::kRejected;
  mixHash(hash, hash, msg.Static);

  Handshake* hs = findHandshake(peerPK);
  if (hs == nullptr) return ConsumeResult::kRejected;

  tai64n::Timestamp ts;
  bool replay, flood;
  {
    ReaderLock l(hs->mutex);
    if (isZero(hs->precomputedStaticStatic)) return ConsumeResult::kRejected;
    KDF2(chainKey, key, chainKey, hs->precomputedStaticStatic);
    if (!aeadOpen(ts.b, key, ZeroNonce, msg.Timestamp, hash)) return ConsumeResult::kRejected;
    mixHash(hash, hash, msg.Timestamp);
    replay = !ts.After(hs->lastTimestamp);
    flood = env.monoNow() - hs->lastInitiationConsumption <= HandshakeInitationRate;
  }
  if (replay) {
    *tsOut = ts;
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
    MonoClock::time_point now = env.monoNow();
    if (now > hs->lastInitiationConsumption) hs->lastInitiationConsumption = now;
    hs->state = handshakeInitiationConsumed;
  }
  *hsOut = hs;
  return ConsumeResult::kAccepted;
}

Error createMessageResponse(Handshake& hs, uint32_t type, IndexTable& table,
                            const std::shared_ptr<Peer>& peer, const NoiseEnv& env,
                            MessageResponse* msg) {
  WriterLock l(hs.mutex);
  if (hs.state != handshakeInitiationConsumed) return errHandshakeNotConsumed();

  table.Delete(hs.localIndex);
  if (Error err = table.NewIndexForHandshake(peer, &hs, &hs.localIndex)) return err;

  msg->Type = type;
  msg->Sender = hs.localIndex;
  msg->Receiver = hs.remoteIndex;

  if (Error err = env.newEphemeral(&hs.localEphemeral)) return err;
  msg->Ephemeral = hs.localEphemeral.publicKey();
  hs.mixHash(msg->Ephemeral.b);
  hs.mixKey(msg->Ephemeral.b);

  std::array<uint8_t, 32> ss{};
  Hash32 tau{}, key{};
  Wiper wipe{std::span<uint8_t>(ss), std::span<uint8_t>(tau), std::span<uint8_t>(key)};
  if (Error err = hs.localEphemeral.sharedSecret(hs.remoteEphemeral, ss)) return err;
  hs.mixKey(ss);
  if (Error err = hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) return err;
  hs.mixKey(ss);

  KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.b);
  hs.mixHash(tau);

  if (!aeadSeal(msg->Empty, key, ZeroNonce, {}, hs.hash)) {
    return Error::New("failed to seal empty payload");
  }
  hs.mixHash(msg->Empty);
  hs.state = handshakeResponseCreated;
  return Error();
}

std::shared_ptr<Peer> consumeMessageResponse(const MessageResponse& msg, uint32_t type,
                                             const NoisePrivateKey& localPrivate,
                                             IndexTable& table) {
  if (msg.Type != type) return nullptr;
  IndexTableEntry entry = table.Lookup(msg.Receiver);
  Handshake* hs = entry.handshake;
  if (hs == nullptr) return nullptr;

  Hash32 hash, chainKey, tau{}, key{};
  std::array<uint8_t, 32> ss{};
  Wiper wipe{std::span<uint8_t>(hash), std::span<uint8_t>(chainKey), std::span<uint8_t>(tau),
             std::span<uint8_t>(key), std::span<uint8_t>(ss)};
  {
    ReaderLock l(hs->mutex);
    if (hs->state != handshakeInitiationCreated) return nullptr;
    mixHash(hash, hs->hash, msg.Ephemeral.b);
    mixKey(chainKey, hs->chainKey, msg.Ephemeral.b);
    if (hs->localEphemeral.sharedSecret(msg.Ephemeral, ss)) return nullptr;
    mixKey(chainKey, chainKey, ss);
    setZero(ss);
    if (localPrivate.sharedSecret(msg.Ephemeral, ss)) return nullptr;
    mixKey(chainKey, chainKey, ss);
    setZero(ss);
    KDF3(chainKey, tau, key, chainKey, hs->presharedKey.b);
    mixHash(hash, hash, tau);
    std::array<uint8_t, 0> empty{};
    if (!aeadOpen(empty, key, ZeroNonce, msg.Empty, hash)) return nullptr;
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

void deleteKeypair(IndexTable& table, const std::shared_ptr<Keypair>& kp) {
  if (kp) table.Delete(kp->localIndex);
}

Error beginSymmetricSession(Handshake& hs, Keypairs& keypairs, IndexTable& table,
                            const NoiseEnv& env) {
  WriterLock l(hs.mutex);
  Hash32 sendKey{}, recvKey{};
  Wiper wipe{std::span<uint8_t>(sendKey), std::span<uint8_t>(recvKey)};
  bool isInitiator;
  if (hs.state == handshakeResponseConsumed) {
    KDF2(sendKey, recvKey, hs.chainKey, {});
    isInitiator = true;
  } else if (hs.state == handshakeResponseCreated) {
    KDF2(recvKey, sendKey, hs.chainKey, {});
    isInitiator = false;
  } else {
    return Errorf("invalid state for keypair derivation: {}", String(hs.state));
  }

  setZero(hs.chainKey);
  setZero(hs.hash);
  setZero(hs.localEphemeral.b);
  hs.state = handshakeZeroed;

  auto kp = std::make_shared<Keypair>();
  if (!kp->send.Init(sendKey) || !kp->receive.Init(recvKey)) {
    return Error::New("failed to key transport ciphers");
  }
  kp->created = env.monoNow();
  kp->replayFilter.Reset();
  kp->isInitiator = isInitiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;

  table.SwapIndexForKeypair(hs.localIndex, kp);
  hs.localIndex = 0;

  WriterLock kl(keypairs.mu);
  std::shared_ptr<Keypair> previous = std::move(keypairs.previous);
  std::shared_ptr<Keypair> next = keypairs.next;
  std::shared_ptr<Keypair> current = keypairs.current;
  if (isInitiator) {
    if (next) {
      keypairs.setNextLocked(nullptr);
      keypairs.previous = next;
      deleteKeypair(table, current);
    } else {
      keypairs.previous = current;
    }
    deleteKeypair(table, previous);
    keypairs.current = kp;
  } else {
    keypairs.setNextLocked(kp);
    deleteKeypair(table, next);
    keypairs.previous = nullptr;
    deleteKeypair(table, previous);
  }
  return Error();
}

bool receivedWithKeypair(Keypairs& keypairs, const Keypair* kp, IndexTable& table) {
  if (kp == nullptr || keypairs.loadNextRaw() != kp) return false;
  WriterLock l(keypairs.mu);
  if (keypairs.next.get() != kp) return false;
  std::shared_ptr<Keypair> old = std::move(keypairs.previous);
  keypairs.previous = std::move(keypairs.current);
  deleteKeypair(table, old);
  keypairs.current = keypairs.next;
  keypairs.setNextLocked(nullptr);
  return true;
}

}  // namespace tervane::device
