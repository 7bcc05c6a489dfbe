// Engine counters for monitoring: device-wide event counts kept in
// per-thread shards, and a scrape-time sample of the device and its peers.
//
// Counting never takes a lock: Add is one relaxed atomic add on a cache line
// that belongs to the calling thread's shard (threads are spread over the
// shards round-robin; a shard shared by two threads stays correct, it only
// costs a contended line). Sum adds the shards up at scrape time, so a sum
// may miss adds that run concurrently with it, never count one twice.
//
// Thread-safety: DeviceCounters is safe from any thread. SampleMetrics takes
// the peer table's lock shared only to copy references, then per peer its
// handshake lock (shared) and its endpoint lock, one after the other, for one
// read each; it never holds a lock across the whole scrape.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/noise/noise_types.h"

namespace tervane::device {

class Device;
class PeerHost;

// What the device counts. The drop causes are one family, labelled by cause.
enum class Count : uint8_t {
  DatagramsReceived,   // every datagram a receive call returned
  DatagramsSent,       // every datagram the bind accepted (junk, handshake, transport, cookie)
  HandshakesCompleted, // sessions confirmed (initiator: response; responder: first data)
  CookieRepliesSent,
  JunkSent,            // junk datagrams sent ahead of initiations
  // Drops, by cause.
  DropUnknownPeer,      // receiver index of no session, cookie reply for no running peer
  DropReplayed,         // counter already seen or past the limit
  DropDecryptFailed,    // transport message failed authentication
  DropQueueFull,        // a queue, lane or pool at its bound; oldest staged packets pushed out
  DropBadLength,        // datagram or inner IP packet of an impossible length
  DropRateLimited,      // handshake refused by the rate limiter under load
  DropUnknownType,      // type word matches no message, or inner packet of no IP version
  DropExpiredKeypair,   // session older than the reject time
  DropInvalidMAC,       // handshake message with a wrong MAC1
  DropInvalidHandshake, // initiation or response that did not consume
  DropDisallowedSource, // inner source address not routed to the sending peer
  kCount,
};
inline constexpr size_t kCountKinds = size_t(Count::kCount);
inline constexpr Count kFirstDrop = Count::DropUnknownPeer;

// DropCauseName is the label value of a drop cause ("unknown_peer", ...);
// empty for kinds that are not drops.
std::string_view DropCauseName(Count c);

class DeviceCounters {
 public:
  // Add counts n events of kind c on the calling thread's shard.
  void Add(Count c, uint64_t n = 1) {
    // Relaxed: independent totals, read only by Sum.
    shards_[ShardIndex()].v[size_t(c)].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Sum(Count c) const;

 private:
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kCountKinds> v{};
  };
  static size_t ShardIndex();
  std::array<Shard, kShards> shards_{};
};

// PeerMetrics: the per-peer values not already kept by the peer record.
struct PeerMetrics {
  // Monotonic time (the device's MonoNow) of the last completed handshake
  // in nanoseconds since that clock's epoch; 0 when none. Relaxed: a
  // standalone value.
  std::atomic<int64_t> last_handshake_ns{0};
};

// A peer's values at one scrape.
struct PeerSample {
  NoisePublicKey publicKey;
  std::string endpoint;  // empty when the peer has none
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  uint32_t handshakeAttempts = 0;
  int32_t state = 0;  // a PeerState
  // Seconds since the last completed handshake; negative when none.
  double last_handshake_age_seconds = -1;
};

// The device's values at one scrape.
struct DeviceSample {
  std::array<uint64_t, kCountKinds> counts{};
  bool under_load = false;
  uint64_t peer_count = 0;
  std::vector<PeerSample> peers;  // empty unless asked for
};

// SampleMetrics reads the device's counters and, with with_peers, every
// peer's values.
DeviceSample SampleMetrics(Device& device, bool with_peers);

// HandshakeCompleted counts a completed handshake for the device and stamps
// the peer's time of it.
void HandshakeCompleted(PeerHost& host, PeerMetrics& peer);

}  // namespace tervane::device
