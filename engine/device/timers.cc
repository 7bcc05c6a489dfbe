// The peer timers: retransmitting handshakes, passive and persistent
// keepalives, rekeying when the peer goes quiet, and destroying stale keys.
#include <chrono>
#include <cstdint>
#include <random>

#include "engine/device/peer.h"

namespace tervane::device {

namespace {

// Jitter: a whole number of milliseconds in [0, RekeyTimeoutJitterMaxMs) from
// a fast non-cryptographic generator (splitmix64, one state per thread).
std::chrono::nanoseconds Jitter() {
  thread_local uint64_t s = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return std::chrono::milliseconds(z % RekeyTimeoutJitterMaxMs);
}

}  // namespace

// ---- Timer ----

Timer::Timer(TimerGroup& group, void (*handler)(Peer*), TimerScheduler& scheduler)
    : group_(group), handler_(handler), timer_([this] { fire(); }, scheduler) {}

void Timer::fire() {
  {
    MutexLock m(group_.modifyingLock);
    // Cancelled (Del) after the scheduler had already picked it up.
    if (!isPending) return;
    isPending = false;
  }
  handler_(group_.peer);
}

void Timer::Mod(std::chrono::nanoseconds d) {
  MutexLock m(group_.modifyingLock);
  isPending = true;
  timer_.Reset(d);
}

void Timer::Del() {
  MutexLock m(group_.modifyingLock);
  // Not pending means not armed (never armed, stopped, or already taken
  // by its firing), so the scheduler's lock is not needed: most Dels of a
  // handshake or a packet find their timer idle.
  if (!isPending) return;
  isPending = false;
  timer_.Stop();
}

void Timer::DelSync() {
  Del();
  // Waits for a handler in progress, which may have re-armed the timer.
  timer_.StopAndWait();
  Del();
}

bool Timer::IsPending() {
  MutexLock m(group_.modifyingLock);
  return isPending;
}

// ---- Peer timer set-up ----

PeerTimers::PeerTimers(Peer* peer, TimerScheduler& scheduler)
    : group(peer),
      retransmitHandshake(group, expiredRetransmitHandshake, scheduler),
      sendKeepalive(group, expiredSendKeepalive, scheduler),
      newHandshake(group, expiredNewHandshake, scheduler),
      zeroKeyMaterial(group, expiredZeroKeyMaterial, scheduler),
      persistentKeepalive(group, expiredPersistentKeepalive, scheduler) {}

std::unique_ptr<Timer> Peer::NewTimer(void (*handler)(Peer*)) {
  return std::make_unique<Timer>(timers_.group, handler, host_.timer_scheduler());
}

void Peer::timersStart() {
  timers_.handshakeAttempts.store(0, std::memory_order_relaxed);
  timers_.sentLastMinuteHandshake.store(false, std::memory_order_relaxed);
  timers_.needAnotherKeepalive.store(false, std::memory_order_relaxed);
}

void Peer::timersStop() {
  timers_.retransmitHandshake.DelSync();
  timers_.sendKeepalive.DelSync();
  timers_.newHandshake.DelSync();
  timers_.zeroKeyMaterial.DelSync();
  timers_.persistentKeepalive.DelSync();
}

bool Peer::timersActive() {
  return isRunning_.load(std::memory_order_acquire) && host_.isUp();
}

// ---- Event hooks ----

void Peer::timersDataSent() {
  if (timersActive() && !timers_.newHandshake.IsPending()) {
    timers_.newHandshake.Mod(NewHandshakeTimeout + Jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (timers_.sendKeepalive.IsPending()) {
    timers_.needAnotherKeepalive.store(true, std::memory_order_relaxed);
  } else {
    timers_.sendKeepalive.Mod(KeepaliveTimeout);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) timers_.sendKeepalive.Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) timers_.newHandshake.Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) timers_.retransmitHandshake.Mod(RekeyTimeout + Jitter());
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) timers_.retransmitHandshake.Del();
  // The counters and the state change whether or not the timers run.
  timers_.handshakeAttempts.store(0, std::memory_order_relaxed);
  handshakeTryNum_.store(0, std::memory_order_relaxed);
  connectState_.store(StateConnected, std::memory_order_relaxed);
  timers_.sentLastMinuteHandshake.store(false, std::memory_order_relaxed);
}

void Peer::timersSessionDerived() {
  if (timersActive()) timers_.zeroKeyMaterial.Mod(ZeroKeyMaterialTimeout);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint32_t interval = persistentKeepaliveInterval_.load(std::memory_order_relaxed);
  if (interval > 0 && timersActive()) {
    timers_.persistentKeepalive.Mod(std::chrono::seconds(interval));
  }
}

// ---- Expiry handlers ----

void expiredRetransmitHandshake(Peer* peer) {
  if (peer->timers_.handshakeAttempts.load(std::memory_order_relaxed) > MaxTimerHandshakes) {
    peer->host_.log().Verbosef("{} - Handshake did not complete after {} attempts, giving up", *peer,
                               MaxTimerHandshakes + 2);
    if (peer->timersActive()) peer->timers_.sendKeepalive.Del();
    // Nothing will carry these packets; drop them rather than keep them for
    // a handshake that is not coming.
    peer->FlushStagedPackets();
    if (peer->timersActive() && !peer->timers_.zeroKeyMaterial.IsPending()) {
      peer->timers_.zeroKeyMaterial.Mod(ZeroKeyMaterialTimeout);
    }
    return;
  }
  uint32_t attempts = peer->timers_.handshakeAttempts.fetch_add(1, std::memory_order_relaxed) + 1;
  peer->handshakeTryNum_.fetch_add(1, std::memory_order_relaxed);
  peer->connectState_.store(StateConnecting, std::memory_order_relaxed);
  peer->host_.log().Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})",
                             *peer, std::chrono::duration_cast<std::chrono::seconds>(RekeyTimeout).count(),
                             attempts + 1);
  // The peer may have moved; let the next send pick a fresh source address.
  peer->markEndpointSrcForClearing();
  // A failure is logged by the send path; this timer, armed again by the
  // attempt, tries once more.
  (void)peer->SendHandshakeInitiation(true);
}

void expiredSendKeepalive(Peer* peer) {
  peer->SendKeepalive();
  if (peer->timers_.needAnotherKeepalive.load(std::memory_order_relaxed)) {
    peer->timers_.needAnotherKeepalive.store(false, std::memory_order_relaxed);
    if (peer->timersActive()) peer->timers_.sendKeepalive.Mod(KeepaliveTimeout);
  }
}

void expiredNewHandshake(Peer* peer) {
  peer->host_.log().Verbosef("{} - Retrying handshake because we stopped hearing back after {} seconds",
                             *peer, std::chrono::duration_cast<std::chrono::seconds>(NewHandshakeTimeout).count());
  peer->markEndpointSrcForClearing();
  // A failure is logged by the send path; the retransmit timer follows up.
  (void)peer->SendHandshakeInitiation(false);
}

void expiredZeroKeyMaterial(Peer* peer) {
  peer->host_.log().Verbosef("{} - Removing all keys, since we haven't received a new one in {} seconds",
                             *peer, std::chrono::duration_cast<std::chrono::seconds>(ZeroKeyMaterialTimeout).count());
  peer->ZeroAndFlushAll();
}

void expiredPersistentKeepalive(Peer* peer) {
  if (peer->persistentKeepaliveInterval_.load(std::memory_order_relaxed) > 0) peer->SendKeepalive();
}

}  // namespace tervane::device
