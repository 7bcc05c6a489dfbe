#include "engine/device/peer.h"

#include <utility>

#include "engine/device/device.h"

namespace tervane::device {

namespace {

const Error& ErrNoKnownEndpoint() {
  // A sentinel, so the send path builds no error value per failed send.
  static const Error e = Error::New("no known endpoint for peer");
  return e;
}

}  // namespace

Error Device::NewPeer(const NoisePublicKey& pk, std::shared_ptr<Peer>* out) {
  if (isClosed()) return Error::New("device closed");

  ReaderLock id(staticIdentity_.mu);
  WriterLock pl(peers_.mu);
  if (peers_.keyMap.size() >= MaxPeers) return Error::New("too many peers");

  auto peer = std::make_shared<Peer>(*this);
  peer->cookieGenerator().Init(pk);

  if (peers_.keyMap.count(pk) != 0) return Error::New("adding existing peer");

  {
    WriterLock h(peer->handshake().mutex);
    // The static-static secret is derived at the first handshake
    // (EnsureStaticStatic): one set with many peers then costs no X25519
    // per peer.
    peer->handshake().remoteStatic = pk;
    peer->handshake().static_static_pending = true;
  }

  peers_.keyMap.emplace(pk, peer);
  QueueStaticStatic({peer}, /*replace=*/false);
  if (out) *out = std::move(peer);
  return Error();
}

Error Device::PrepareTransport(Peer& peer) {
  if (Error err = MatchBindToMode()) {
    log_.Errorf("Unable to update bind: {}", err);
    return err;
  }
  if (!UdpMode_.load(std::memory_order_relaxed) && !ServerMode_.load(std::memory_order_relaxed)) {
    if (Error err = StartTLSPipeClient(peer)) return err;  // logged by the pipe start
  }
  return Error();
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() {
  {
    WriterLock l(net_.mu);
    net_.brokenRoaming = true;
  }
  ReaderLock pl(peers_.mu);
  for (auto& [key, peer] : peers_.keyMap) peer->SetRoamingDisabled(true);
}

Peer::Peer(PeerHost& host) : host_(host), timers_(this, host.timer_scheduler()), queue_(&host.pool()) {}

// A running peer is stopped before its last reference goes (the peer table
// stops what it removes), and Stop waits until none of its containers is in
// flight; whoever drains a lane holds a reference meanwhile. So nothing of
// the data path outlives the peer.
Peer::~Peer() = default;

void Peer::Start() {
  if (host_.isClosed()) return;
  MutexLock l(state_);
  if (isRunning_.load(std::memory_order_acquire)) return;

  host_.log().Verbosef("{} - Starting", *this);

  // The bind update and the pipe client log their own failures; the peer
  // stays stopped.
  if (host_.PrepareTransport(*this)) return;

  // Containers of an earlier run have all gone (Stop waited for them).
  stopping_.Wait();

  {
    WriterLock h(handshake_.mutex);
    // Back-dated so that an initiation may be sent at once.
    handshake_.lastSentHandshake = host_.MonoNow() - HandshakeBackdate;
  }

  host_.queue().encryption.AddWriters(1);
  timersStart();

  // Release: the timers' set-up above is visible to whoever sees the peer
  // running.
  isRunning_.store(true, std::memory_order_release);
}

void Peer::Stop() {
  MutexLock l(state_);
  if (!isRunning_.exchange(false, std::memory_order_acq_rel)) return;
  // Producers waiting for room in a lane see the peer stopped and give up
  // (their containers are counted in `stopping`, waited for below).
  queue_.outbound.Wake();
  queue_.inbound.Wake();

  host_.log().Verbosef("{} - Stopping", *this);

  timersStop();
  // Containers already in a lane finish there (unsent, once the peer is
  // seen stopped); new ones are refused (see EnterOutbound). Only workers
  // that never wait for this thread drain the lanes, so the wait ends.
  stopping_.Wait();

  host_.queue().encryption.RemoveWriter();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    WriterLock k(keypairs_.mu);
    for (const auto* slot : {&keypairs_.previous, &keypairs_.current, &keypairs_.next}) {
      if (*slot) host_.indexTable().Delete((*slot)->localIndex);
    }
    keypairs_.previous = nullptr;
    keypairs_.current = nullptr;
    keypairs_.SetNextLocked(nullptr);
  }
  {
    WriterLock h(handshake_.mutex);
    host_.indexTable().Delete(handshake_.localIndex);
    handshake_.Clear();
  }
  connectState_.store(StateDisconnected, std::memory_order_relaxed);
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    WriterLock h(handshake_.mutex);
    host_.indexTable().Delete(handshake_.localIndex);
    handshake_.Clear();
    handshake_.lastSentHandshake = host_.MonoNow() - HandshakeBackdate;
  }
  {
    // The keypairs stay in their slots so packets from the peer still
    // decrypt; only sending with them ends.
    WriterLock k(keypairs_.mu);
    if (keypairs_.current) keypairs_.current->sendNonce.store(RejectAfterNonce, std::memory_order_relaxed);
    if (keypairs_.next) keypairs_.next->sendNonce.store(RejectAfterNonce, std::memory_order_relaxed);
  }
}

// ---- Endpoint ----

void Peer::SetEndpointFromPacket(std::shared_ptr<conn::Endpoint> ep) {
  MutexLock e(endpoint_.mu);
  if (endpoint_.disableRoaming) return;
  endpoint_.clearSrcOnTx = false;
  endpoint_.val = std::move(ep);
}

void Peer::SetRoamingDisabled(bool disable) {
  MutexLock e(endpoint_.mu);
  endpoint_.disableRoaming = disable && endpoint_.val != nullptr;
}

void Peer::markEndpointSrcForClearing() {
  MutexLock e(endpoint_.mu);
  if (endpoint_.val == nullptr) return;
  endpoint_.clearSrcOnTx = true;
}

std::shared_ptr<conn::Endpoint> Peer::Endpoint() {
  MutexLock e(endpoint_.mu);
  return endpoint_.val;
}

void Peer::SetEndpoint(std::shared_ptr<conn::Endpoint> ep) {
  MutexLock e(endpoint_.mu);
  endpoint_.val = std::move(ep);
}

Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> buffers) {
  // No device lock is held across the send, which may wait for room in the
  // socket buffer (see PeerHost::SendTo).
  if (host_.isClosed()) return Error();

  std::shared_ptr<conn::Endpoint> ep;
  {
    MutexLock e(endpoint_.mu);
    if (endpoint_.val == nullptr) return ErrNoKnownEndpoint();
    if (endpoint_.clearSrcOnTx) {
      endpoint_.val->ClearSrc();
      endpoint_.clearSrcOnTx = false;
    }
    ep = endpoint_.val;
  }

  Error err = host_.SendTo(buffers, *ep);
  if (!err) {
    uint64_t total = 0;
    for (const auto& b : buffers) total += b.size();
    txBytes_.fetch_add(total, std::memory_order_relaxed);
    host_.metrics().Add(Count::DatagramsSent, buffers.size());
  }
  return err;
}

// ---- Text form ----

std::string Peer::String() const TV_NO_THREAD_SAFETY_ANALYSIS {
  // remoteStatic is set once, before the peer is published, so it is read
  // without the handshake lock. Only the six key bytes that make the first
  // and the last four Base64 characters are encoded.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto& k = handshake_.remoteStatic.b;
  std::string s;
  s.reserve(17);
  s += "peer(";
  s += kAlphabet[k[0] >> 2];
  s += kAlphabet[((k[0] & 0x03) << 4) | (k[1] >> 4)];
  s += kAlphabet[((k[1] & 0x0f) << 2) | (k[2] >> 6)];
  s += kAlphabet[k[2] & 0x3f];
  s += "\u2026";
  s += kAlphabet[k[29] & 0x3f];
  s += kAlphabet[k[30] >> 2];
  s += kAlphabet[((k[30] & 0x03) << 4) | (k[31] >> 4)];
  s += kAlphabet[(k[31] & 0x0f) << 2];
  s += ')';
  return s;
}

}  // namespace tervane::device
