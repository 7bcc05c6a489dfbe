// The Device and Peer entry points of the handshake: they take the
// device-level locks (static identity, peer table) and read the configured
// type words, then run the operations of noise_protocol.cc.
#include "engine/device/device.h"
#include "engine/noise/noise_protocol.h"
#include "engine/device/peer.h"

namespace tervane::device {

void Device::QueueStaticStatic(std::vector<std::weak_ptr<Peer>> peers, bool replace) {
  {
    MutexLock l(staticStatic_.mu);
    if (replace) staticStatic_.todo.clear();
    // Only a list that was empty needs a signal: otherwise the worker at it
    // sees the rest when it ends its share (DeriveSomeStaticStatic reports
    // `more` from the list under this lock), or a signal is pending.
    const bool was_empty = staticStatic_.todo.empty();
    staticStatic_.todo.insert(staticStatic_.todo.end(), peers.begin(), peers.end());
    if (!was_empty || staticStatic_.todo.empty()) return;
  }
  queue_.handshake.SignalBackground();
}

bool Device::DeriveSomeStaticStatic() {
  // About 60 us each: a message arriving behind this waits at most ~0.5 ms.
  constexpr size_t kSlice = 8;
  std::vector<std::shared_ptr<Peer>> slice;
  bool more;
  {
    MutexLock l(staticStatic_.mu);
    std::deque<std::weak_ptr<Peer>>& todo = staticStatic_.todo;
    while (!todo.empty() && slice.size() < kSlice) {
      if (std::shared_ptr<Peer> p = todo.front().lock()) slice.push_back(std::move(p));
      todo.pop_front();
    }
    more = !todo.empty();
    if (!more) std::deque<std::weak_ptr<Peer>>().swap(todo);  // the memory goes back
  }
  for (const std::shared_ptr<Peer>& peer : slice) {
    ReaderLock id(staticIdentity_.mu);
    // Without a private key there is nothing to derive yet; setting one
    // queues every peer again.
    if (staticIdentity_.privateKey.IsZero()) continue;
    WriterLock h(peer->handshake().mutex);
    peer->handshake().EnsureStaticStatic(staticIdentity_.privateKey);
  }
  return more;
}

Error Device::CreateMessageInitiation(Peer* peer, MessageInitiation* msg) {
  uint32_t type;
  // aSecMux is read only around the type word and released before any other
  // lock is taken, so it never nests with the identity or handshake locks.
  // Relaxed: see asec.h.
  {
    ReaderLock al(aSecMux_);
    type = MessageInitiationType.load(std::memory_order_relaxed);
  }
  ReaderLock l(staticIdentity_.mu);
  {
    WriterLock h(peer->handshake().mutex);
    peer->handshake().EnsureStaticStatic(staticIdentity_.privateKey);
  }
  return noise::CreateMessageInitiation(peer->handshake(), staticIdentity_.publicKey, type, indexTable_,
                                 peer->shared_from_this(), noise_env_, msg);
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  uint32_t type = MessageInitiationType.load(std::memory_order_relaxed);
  std::shared_ptr<Peer> peer;
  const NoisePrivateKey* local_private = nullptr;  // set under staticIdentity_.mu below
  auto find = [&](const NoisePublicKey& pk) -> Handshake* {
    {
      ReaderLock pl(peers_.mu);
      auto it = peers_.keyMap.find(pk);
      if (it == peers_.keyMap.end()) return nullptr;
      peer = it->second;
    }
    // Acquire pairs with the release store of Start/Stop.
    if (!peer->isRunning()) return nullptr;
    {
      WriterLock h(peer->handshake().mutex);
      peer->handshake().EnsureStaticStatic(*local_private);
    }
    return &peer->handshake();
  };
  Handshake* hs = nullptr;
  tai64n::Timestamp ts;
  ConsumeResult r;
  {
    ReaderLock l(staticIdentity_.mu);
    local_private = &staticIdentity_.privateKey;
    r = noise::ConsumeMessageInitiation(msg, type, staticIdentity_.privateKey, staticIdentity_.publicKey,
                                 find, noise_env_, &hs, &ts);
  }
  switch (r) {
    case ConsumeResult::kAccepted:
      return peer;
    case ConsumeResult::kReplay:
      log_.PerPacketf("{} - ConsumeMessageInitiation: handshake replay @ {}", *peer, ts.String());
      return nullptr;
    case ConsumeResult::kFlood:
      log_.PerPacketf("{} - ConsumeMessageInitiation: handshake flood", *peer);
      return nullptr;
    case ConsumeResult::kRejected:
      break;
  }
  return nullptr;
}

Error Device::CreateMessageResponse(Peer* peer, MessageResponse* msg) {
  uint32_t type = MessageResponseType.load(std::memory_order_relaxed);
  return noise::CreateMessageResponse(peer->handshake(), type, indexTable_, peer->shared_from_this(),
                               noise_env_, msg);
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  uint32_t type = MessageResponseType.load(std::memory_order_relaxed);
  ReaderLock l(staticIdentity_.mu);
  return noise::ConsumeMessageResponse(msg, type, staticIdentity_.privateKey, indexTable_);
}

void Device::DeleteKeypair(const std::shared_ptr<Keypair>& kp) { noise::DeleteKeypair(indexTable_, kp); }

Error Peer::BeginSymmetricSession() {
  return noise::BeginSymmetricSession(handshake_, keypairs_, host_.indexTable(), host_.noise_env());
}

bool Peer::ReceivedWithKeypair(const Keypair* kp) {
  return noise::ReceivedWithKeypair(keypairs_, kp, host_.indexTable());
}

}  // namespace tervane::device
