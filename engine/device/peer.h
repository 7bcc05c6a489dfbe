// Peer is one remote party of a Device: its static public key, Noise
// handshake state, session keypairs, cookie state, current endpoint, packet
// queues and in-order lanes (run on the device's workers: a peer has no
// thread of its own), transfer counters, connection state and five timers.
//
// Ownership: the device's peer table holds peers by shared_ptr; the index
// table and work in flight hold further references. A peer reaches its
// device only through the device's PeerHost part (peer_host.h), which
// outlives it.
//
// Thread-safety: all methods are thread-safe. Counters and flags are
// atomics. Lock order inside a peer: state_ -> handshake_.mutex ->
// keypairs_.mu; endpoint_.mu is a leaf. Start and Stop are serialised by
// `state_`; no timer handler or lane step takes `state_`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "engine/device/channels.h"
#include "engine/device/peer_host.h"
#include "engine/noise/cookie.h"
#include "engine/noise/keypair.h"
#include "engine/noise/noise_protocol.h"

namespace tervane::device {

// PeerState is the connection state reported as "state".
enum PeerState : int32_t {
  StateDisconnected = 0,
  StateConnecting = 1,
  StateConnected = 2,
};

class Peer;

// Timer is a peer's one-shot, re-armable timer over the device's
// TimerScheduler. Mod arms it, Del stops it, DelSync also waits for a handler
// that is running (the scheduler runs one timer's callback at most once at a
// time and can wait for it, so no lock of our own is held across the
// handler). The handler runs on a scheduler worker without modifyingLock,
// so it may use Mod/Del/IsPending of any timer, its own included; it must not
// call DelSync of its own timer.
//
// The modifying lock and the peer are shared by a peer's five timers (their
// TimerGroup): the lock guards only a flag and an arming, is held for a
// moment and never nested, and one per peer instead of one per timer keeps
// an idle peer small.
struct TimerGroup {
  explicit TimerGroup(Peer* peer) : peer(peer) {}
  Mutex modifyingLock;
  Peer* const peer;
};

class Timer {
 public:
  // A stopped timer that runs handler(group.peer) when it fires.
  Timer(TimerGroup& group, void (*handler)(Peer*), TimerScheduler& scheduler);

  void Mod(std::chrono::nanoseconds d) TV_EXCLUDES(group_.modifyingLock);
  void Del() TV_EXCLUDES(group_.modifyingLock);
  void DelSync() TV_EXCLUDES(group_.modifyingLock);
  bool IsPending() TV_EXCLUDES(group_.modifyingLock);

 private:
  void fire() TV_EXCLUDES(group_.modifyingLock);

  TimerGroup& group_;
  void (*const handler_)(Peer*);
  bool isPending TV_GUARDED_BY(group_.modifyingLock) = false;
  // Declared last: destroyed first, so no callback runs into a dead member.
  ::tervane::Timer timer_;
};

// PeerTimers is the `timers` record of a Peer: its five timers, held inline
// (made once with the peer and re-armed, never re-made), and their state.
struct PeerTimers {
  PeerTimers(Peer* peer, TimerScheduler& scheduler);

  TimerGroup group;  // declared before the timers
  Timer retransmitHandshake;
  Timer sendKeepalive;
  Timer newHandshake;
  Timer zeroKeyMaterial;
  Timer persistentKeepalive;
  // Relaxed: standalone values.
  std::atomic<uint32_t> handshakeAttempts{0};
  std::atomic<bool> needAnotherKeepalive{false};
  std::atomic<bool> sentLastMinuteHandshake{false};
};

// InFlight counts a peer's containers in flight: Add before handing one on,
// Done when it has been dealt with, Wait blocks until the count is zero. Four
// bytes instead of a mutex and a condition variable, which matters with
// 100,000 idle peers. Thread-safety: thread-safe.
class InFlight {
 public:
  void Add(int n = 1) {
    // Acq_rel: what a task did before Done is visible to the one whose Wait
    // sees zero.
    if (count_.fetch_add(n, std::memory_order_acq_rel) + n <= 0) count_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    for (int c = count_.load(std::memory_order_acquire); c > 0;
         c = count_.load(std::memory_order_acquire)) {
      count_.wait(c, std::memory_order_acquire);
    }
  }
  int Count() { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> count_{0};
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Use Device::NewPeer.
  explicit Peer(PeerHost& host);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Start makes the peer carry traffic; no-op when running or the device is
  // closed. Stop stops it, waits until no container of the peer is in
  // flight, and forgets all keys; no-op when stopped.
  void Start();
  void Stop();

  // ZeroAndFlushAll forgets all keys and handshake state and drops staged
  // packets.
  void ZeroAndFlushAll();
  // ExpireCurrentKeypairs stops sending with the current keys (they still
  // decrypt) and allows an immediate new handshake.
  void ExpireCurrentKeypairs();

  // Roaming: adopt the source of an authenticated datagram unless roaming
  // is disabled.
  void SetEndpointFromPacket(std::shared_ptr<conn::Endpoint> endpoint);
  // The next send clears the endpoint's cached source address.
  void markEndpointSrcForClearing();
  // The current endpoint (may be null).
  std::shared_ptr<conn::Endpoint> Endpoint();
  // Sets the endpoint as configured (no roaming check).
  void SetEndpoint(std::shared_ptr<conn::Endpoint> endpoint);

  // SendBuffers sends the datagrams to the endpoint in one bind call and
  // counts the bytes the bind accepted. Fails with "no known endpoint for
  // peer" without an endpoint; succeeds without sending on a closed device.
  Error SendBuffers(std::span<const std::span<const uint8_t>> buffers);

  // The 17-byte text form "peer(AAAA…BBBB)".
  std::string String() const;

  // ---- Timers (timers.cc) ----
  // NewTimer makes a stopped timer that runs handler(this) when it fires
  // (the five timers of `timers` are made with the peer).
  std::unique_ptr<Timer> NewTimer(void (*handler)(Peer*));
  void timersStart();
  void timersStop();
  bool timersActive();
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();

  // ---- The peer's state, as the rest of the engine reads and changes it ----
  // Keypairs and handshake state, each guarded by its own lock (keypair.h,
  // noise_protocol.h), and the cookie state of our handshake messages.
  Keypairs& keypairs() { return keypairs_; }
  Handshake& handshake() { return handshake_; }
  CookieGenerator& cookieGenerator() { return cookieGenerator_; }
  PeerMetrics& metrics() { return metrics_; }  // monitoring values (metrics.h)
  // Set while the peer carries traffic; a task that sees it set also sees
  // the peer's set-up.
  bool isRunning() const { return isRunning_.load(std::memory_order_acquire); }
  // Relaxed counters and values: standalone, read for reports.
  uint64_t txBytes() const { return txBytes_.load(std::memory_order_relaxed); }
  uint64_t rxBytes() const { return rxBytes_.load(std::memory_order_relaxed); }
  // Counts the bytes of an authenticated message that reached the peer's
  // handshake (the data path counts its own).
  void AddRxBytes(uint64_t n) { rxBytes_.fetch_add(n, std::memory_order_relaxed); }
  uint32_t handshakeTryNum() const { return handshakeTryNum_.load(std::memory_order_relaxed); }
  PeerState connectState() const { return PeerState(connectState_.load(std::memory_order_relaxed)); }
  // Seconds between keepalives when idle; 0: off.
  uint32_t persistentKeepaliveInterval() const {
    return persistentKeepaliveInterval_.load(std::memory_order_relaxed);
  }
  // Sets it and returns the value it had.
  uint32_t SetPersistentKeepaliveInterval(uint32_t secs) {
    return persistentKeepaliveInterval_.exchange(secs, std::memory_order_relaxed);
  }
  // SetRoamingDisabled freezes the current endpoint (no roaming) when
  // disable is set and the peer has one; otherwise allows roaming again.
  void SetRoamingDisabled(bool disable);

  // --- Handshake (noise_protocol.cc, keypair.cc, cookie.cc) ---
  // BeginSymmetricSession turns the finished handshake into a keypair:
  // current at once on the initiator, waiting in next on the responder.
  Error BeginSymmetricSession();
  // ReceivedWithKeypair promotes kp from next to current when kp is the
  // waiting keypair; true when it did. Lock-free when it is not.
  bool ReceivedWithKeypair(const Keypair* kp);

  // --- Configuration protocol and obfuscation (uapi.cc, asec.cc) ---

  // --- Send and receive paths (send.cc, receive.cc) ---
  void SendKeepalive();
  Error SendHandshakeInitiation(bool is_retry);
  void FlushStagedPackets();
  // Queues a batch to wait for a keypair, dropping the oldest staged batch
  // when 128 are waiting.
  void StagePackets(QueueOutboundElementsContainer* elems);
  // Numbers, keys and hands staged batches to encryption, or starts a
  // handshake when no usable keypair exists. Safe to run concurrently.
  // from_reader: the caller is the TUN reader, which may wait briefly for
  // room in the outbound lane (see EnterOutbound).
  // REQUIRES: the caller holds a reference to the peer.
  void SendStagedPackets(bool from_reader = false);
  // Sends a datagram Device::CreateHandshakeResponse made (no lock held).
  Error SendHandshakeResponsePacket(std::span<const uint8_t> packet);

  // ---- In-order lanes (send.cc, receive.cc) ----
  // EnterOutbound / EnterInbound: one numbered container into its lane,
  // counted in `stopping`; false when it was dropped (peer stopped, lane
  // full) and given back instead. Whoever enters a peer's containers does
  // so one at a time in their order: a socket's receive tasks while they
  // have its turn, the takers of staged batches while they have the
  // peer's entering turn (turn.h).
  bool EnterOutbound(QueueOutboundElementsContainer* elems, bool from_reader);
  bool EnterInbound(QueueInboundElementsContainer* elems);
  // WorkOutbound / WorkInbound seal or open an entered container here or
  // hand it to a worker; they may run beside the next container's entry.
  void WorkOutbound(QueueOutboundElementsContainer* elems);
  void WorkInbound(QueueInboundElementsContainer* elems);
  // OutboundReady / InboundReady mark a container ready and drain the lane.
  // REQUIRES: the caller holds a reference to the peer.
  void OutboundReady(QueueOutboundElementsContainer* elems);
  void InboundReady(QueueInboundElementsContainer* elems);
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();

 private:
  friend void expiredRetransmitHandshake(Peer* peer);
  friend void expiredNewHandshake(Peer* peer);
  friend void expiredZeroKeyMaterial(Peer* peer);
  friend void expiredSendKeepalive(Peer* peer);
  friend void expiredPersistentKeepalive(Peer* peer);
  friend class PeerTestPeer;

  // The lane steps: send (or, stopped, drop) ready containers; deliver
  // them. Both own the containers and give them back to the pools. Each
  // takes a run of ready containers from the head of the lane
  // (Lane::RunInRuns): their packets leave in one send, or reach the TUN
  // device in one write.
  void SendRun(ContainerList<QueueOutboundElementsContainer>& run);
  void SendPackets(ContainerList<QueueOutboundElementsContainer>& run);
  // SortRun is the ordered part of delivery: counters, timers, source
  // checks; it sorts the packets that pass into the delivery shards.
  // WriteShards then writes the shards no other thread is writing to the
  // TUN device, outside the lane's drain: different inner flows reach the
  // TUN device (and the host's TCP stack behind it) on several threads at
  // once while each flow keeps its order.
  void SortRun(ContainerList<QueueInboundElementsContainer>& run);
  void WriteShards();
  // WriteTun writes the packets of bufs in one batch and empties it.
  void WriteTun(std::vector<std::span<uint8_t>>& bufs);

  // ---- Fields (data model) ----

  Keypairs keypairs_;
  Handshake handshake_;
  // The device, which outlives the peer.
  PeerHost& host_;
  // Counts the peer's containers in flight (in a lane or with a worker);
  // Stop waits for it to reach zero.
  InFlight stopping_;
  // Set by Start once the tasks run, cleared by Stop. Acquire/release: a task
  // that sees it set also sees the peer's set-up. (Beside `stopping_`, which
  // leaves room for it, rather than first: an idle peer carries no padding.)
  std::atomic<bool> isRunning_{false};
  // Test hook, run after a staged batch was taken and before it enters the
  // lane (relaxed: set before traffic).
  std::atomic<void (*)()> stagedTakeHook_{nullptr};

  // Relaxed counters: standalone values.
  std::atomic<uint64_t> txBytes_{0};
  std::atomic<uint64_t> rxBytes_{0};
  std::atomic<uint32_t> handshakeTryNum_{0};
  std::atomic<int32_t> connectState_{StateDisconnected};  // holds a PeerState
  PeerMetrics metrics_;  // monitoring values (metrics.h)

  struct {
    Mutex mu;
    std::shared_ptr<conn::Endpoint> val TV_GUARDED_BY(mu);
    bool clearSrcOnTx TV_GUARDED_BY(mu) = false;
    bool disableRoaming TV_GUARDED_BY(mu) = false;
  } endpoint_;

  PeerTimers timers_;

  Mutex state_;  // serialises Start and Stop

  PeerQueues queue_;

  // Delivery shards: packets that passed SortRun, by inner flow, waiting
  // for their TUN write; each shard is written by one thread at a time, in
  // order. The containers count in `stopping_` until written. shards_.mu is
  // a leaf lock, never held across a write.
  static constexpr int kDeliveryShards = 4;
  struct {
    Mutex mu;
    std::array<ContainerList<QueueInboundElementsContainer>, kDeliveryShards> pending TV_GUARDED_BY(mu);
    std::array<bool, kDeliveryShards> writing TV_GUARDED_BY(mu){};
  } shards_;

  CookieGenerator cookieGenerator_;
  // Allowed-IPs entries live in the device's trie, keyed by peer (see
  // allowedips.h), so no per-peer list is kept here.
  std::atomic<uint32_t> persistentKeepaliveInterval_{0};  // seconds; relaxed

};

// Expiry handlers of the five timers (timers.cc).
void expiredRetransmitHandshake(Peer* peer);
void expiredSendKeepalive(Peer* peer);
void expiredNewHandshake(Peer* peer);
void expiredZeroKeyMaterial(Peer* peer);
void expiredPersistentKeepalive(Peer* peer);

}  // namespace tervane::device

template <>
struct fmt::formatter<tervane::device::Peer> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tervane::device::Peer& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
