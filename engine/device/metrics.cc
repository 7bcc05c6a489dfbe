/*
 * Names the drop causes, spreads counting over shards, and builds the sample a scrape reads.
 * Events are added to the calling thread's shard and summed over all shards when a sample is
 * taken. Completed handshakes also stamp the peer, and the sample turns that stamp into an age, so
 * both must use the same monotonic clock.
 */
#include "engine/device/metrics.h"

#include <chrono>
#include <memory>

#include "engine/device/device.h"
#include "engine/device/peer.h"

namespace tervane::device {

std::string_view DropCauseName(Count c) {
  switch (c) {
    case Count::DropUnknownPeer: return "unknown_peer";
    case Count::DropReplayed: return "replayed";
    case Count::DropDecryptFailed: return "decryption_failed";
    case Count::DropQueueFull: return "queue_full";
    case Count::DropBadLength: return "bad_length";
    case Count::DropRateLimited: return "rate_limited";
    case Count::DropUnknownType: return "unknown_type";
    case Count::DropExpiredKeypair: return "expired_keypair";
    case Count::DropInvalidMAC: return "invalid_mac";
    case Count::DropInvalidHandshake: return "invalid_handshake";
    case Count::DropDisallowedSource: return "disallowed_source";
    // A drop cause added to Count needs its own case above, or it gets the empty name of the kinds
    // that are not drops.
    default: return "";
  }
}

size_t DeviceCounters::ShardIndex() {
  // Relaxed: only spreads threads over shards; any value is correct.
  static std::atomic<size_t> next{0};
  // Drawn once per thread and then kept. With 32 shards, the 33rd thread to count shares shard 0
  // with the first.
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

uint64_t DeviceCounters::Sum(Count c) const {
  uint64_t total = 0;
  for (const Shard& s : shards_) total += s.v[size_t(c)].load(std::memory_order_relaxed);
  return total;
}

void HandshakeCompleted(PeerHost& host, PeerMetrics& peer) {
  host.metrics().Add(Count::HandshakesCompleted);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(host.MonoNow().time_since_epoch()).count();
  // Zero means no handshake yet, so a clock reading of exactly 0 is stored as 1 ns.
  peer.last_handshake_ns.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

DeviceSample SampleMetrics(Device& device, bool with_peers) {
  DeviceSample s;
  for (size_t i = 0; i < kCountKinds; i++) s.counts[i] = device.metrics().Sum(Count(i));
  s.under_load = device.IsUnderLoad();
  // References only under the table lock; the values are read after it.
  std::vector<std::shared_ptr<Peer>> peers = device.PeerSnapshot();
  s.peer_count = peers.size();
  if (!with_peers) return s;

  // One reading serves all peers, so their ages refer to the same moment.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(device.MonoNow().time_since_epoch()).count();
  s.peers.reserve(peers.size());
  for (const std::shared_ptr<Peer>& p : peers) {
    PeerSample& ps = s.peers.emplace_back();
    {
      // Held just for the key copy and released before the endpoint is asked for, so the two locks
      // are never nested here.
      ReaderLock l(p->handshake().mutex);
      ps.publicKey = p->handshake().remoteStatic;
    }
    if (std::shared_ptr<conn::Endpoint> ep = p->Endpoint()) ps.endpoint = ep->DstToString();
    // Relaxed: standalone counters.
    ps.txBytes = p->txBytes();
    ps.rxBytes = p->rxBytes();
    ps.handshakeAttempts = p->handshakeTryNum();
    ps.state = p->connectState();
    const int64_t last = p->metrics().last_handshake_ns.load(std::memory_order_relaxed);
    // A handshake that completes after now was read has a later stamp. Clamping gives it age 0, as
    // a negative age means none; a stamp 2.5 s before now gives 2.5.
    if (last != 0) ps.last_handshake_age_seconds = double(std::max<int64_t>(0, now - last)) / 1e9;
  }
  return s;
}

}  // namespace tervane::device
