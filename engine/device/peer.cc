#include "engine/device/peer.h"

#include <utility>

namespace tervane::device {

namespace {

const Error& errNoKnownEndpoint() {
  // A sentinel, so the send path builds no error value per failed send.
  static const Error e = Error::New("no known endpoint for peer");
  return e;
}

}  // namespace

Error Device::NewPeer(const NoisePublicKey& pk, std::shared_ptr<Peer>* out) {
  if (isClosed()) return Error::New("device closed");

  ReaderLock id(staticIdentity.mu);
  WriterLock pl(peers.mu);
  if (peers.keyMap.size() >= MaxPeers) return Error::New("too many peers");

  auto peer = std::make_shared<Peer>(this);
  peer->cookieGenerator.Init(pk);

  if (peers.keyMap.count(pk) != 0) return Error::New("adding existing peer");

  {
    WriterLock h(peer->handshake.mutex);
    // The static-static secret is derived at the first handshake
    // (EnsureStaticStatic): one set with many peers then costs no X25519
    // per peer.
    peer->handshake.remoteStatic = pk;
    peer->handshake.static_static_pending = true;
  }
  {
    MutexLock e(peer->endpoint.mu);
    peer->endpoint.val = nullptr;
    peer->endpoint.disableRoaming = false;
    peer->endpoint.clearSrcOnTx = false;
  }

  peers.keyMap.emplace(pk, peer);
  if (out) *out = std::move(peer);
  return Error();
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() {
  {
    WriterLock l(net.mu);
    net.brokenRoaming = true;
  }
  ReaderLock pl(peers.mu);
  for (auto& [key, peer] : peers.keyMap) {
    MutexLock e(peer->endpoint.mu);
    peer->endpoint.disableRoaming = peer->endpoint.val != nullptr;
  }
}

Peer::Peer(Device* d) : device(d), timers(this, *d->timerScheduler), queue(&d->pool) {}

// A running peer is stopped before its last reference goes (the peer table
// stops what it removes), and Stop waits until none of its containers is in
// flight; whoever drains a lane holds a reference meanwhile. So nothing of
// the data path outlives the peer.
Peer::~Peer() = default;

void Peer::Start() {
  if (device->isClosed()) return;
  MutexLock l(state);
  if (isRunning.load(std::memory_order_acquire)) return;

  device->log.Verbosef("{} - Starting", *this);

  if (Error err = device->matchBindToMode()) {
    device->log.Errorf("Unable to update bind: {}", err);
    return;
  }

  if (!device->UdpMode.load(std::memory_order_relaxed) &&
      !device->ServerMode.load(std::memory_order_relaxed)) {
    // The pipe client logs its own failure; the peer stays stopped.
    if (device->startTLSPipeClient(*this)) return;
  }

  // Containers of an earlier run have all gone (Stop waited for them).
  stopping.Wait();

  {
    WriterLock h(handshake.mutex);
    // Back-dated so that an initiation may be sent at once.
    handshake.lastSentHandshake = device->monoNow() - HandshakeBackdate;
  }

  device->queue.encryption.AddWriters(1);
  timersStart();

  // Release: the timers' set-up above is visible to whoever sees the peer
  // running.
  isRunning.store(true, std::memory_order_release);
}

void Peer::Stop() {
  MutexLock l(state);
  if (!isRunning.exchange(false, std::memory_order_acq_rel)) return;
  // Producers waiting for room in a lane see the peer stopped and give up
  // (their containers are counted in `stopping`, waited for below).
  queue.outbound.Wake();
  queue.inbound.Wake();

  device->log.Verbosef("{} - Stopping", *this);

  timersStop();
  // Containers already in a lane finish there (unsent, once the peer is
  // seen stopped); new ones are refused (see queueOutbound). Only workers
  // that never wait for this thread drain the lanes, so the wait ends.
  stopping.Wait();

  device->queue.encryption.RemoveWriter();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    WriterLock k(keypairs.mu);
    for (const auto* slot : {&keypairs.previous, &keypairs.current, &keypairs.next}) {
      if (*slot) device->indexTable.Delete((*slot)->localIndex);
    }
    keypairs.previous = nullptr;
    keypairs.current = nullptr;
    keypairs.SetNextLocked(nullptr);
  }
  {
    WriterLock h(handshake.mutex);
    device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
  }
  connectState.store(StateDisconnected, std::memory_order_relaxed);
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    WriterLock h(handshake.mutex);
    device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
    handshake.lastSentHandshake = device->monoNow() - HandshakeBackdate;
  }
  {
    // The keypairs stay in their slots so packets from the peer still
    // decrypt; only sending with them ends.
    WriterLock k(keypairs.mu);
    if (keypairs.current) keypairs.current->sendNonce.store(RejectAfterNonce, std::memory_order_relaxed);
    if (keypairs.next) keypairs.next->sendNonce.store(RejectAfterNonce, std::memory_order_relaxed);
  }
}

// ---- Endpoint ----

void Peer::SetEndpointFromPacket(std::shared_ptr<conn::Endpoint> ep) {
  MutexLock e(endpoint.mu);
  if (endpoint.disableRoaming) return;
  endpoint.clearSrcOnTx = false;
  endpoint.val = std::move(ep);
}

void Peer::markEndpointSrcForClearing() {
  MutexLock e(endpoint.mu);
  if (endpoint.val == nullptr) return;
  endpoint.clearSrcOnTx = true;
}

std::shared_ptr<conn::Endpoint> Peer::Endpoint() {
  MutexLock e(endpoint.mu);
  return endpoint.val;
}

void Peer::SetEndpoint(std::shared_ptr<conn::Endpoint> ep) {
  MutexLock e(endpoint.mu);
  endpoint.val = std::move(ep);
}

Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> buffers) {
  // No device lock is held across the send, which may wait for room in the
  // socket buffer: the bind object is never replaced, and a send that races
  // a bind change fails on the closed socket like one a moment earlier.
  if (device->isClosed()) return Error();

  std::shared_ptr<conn::Endpoint> ep;
  {
    MutexLock e(endpoint.mu);
    if (endpoint.val == nullptr) return errNoKnownEndpoint();
    if (endpoint.clearSrcOnTx) {
      endpoint.val->ClearSrc();
      endpoint.clearSrcOnTx = false;
    }
    ep = endpoint.val;
  }

  Error err = device->net.bind->Send(buffers, *ep);
  if (!err) {
    uint64_t total = 0;
    for (const auto& b : buffers) total += b.size();
    txBytes.fetch_add(total, std::memory_order_relaxed);
    device->metrics.Add(Count::DatagramsSent, buffers.size());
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
  const auto& k = handshake.remoteStatic.b;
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
