// PeerTestPeer gives the device's tests the inside state of a Peer they
// check or steer (its device, timers, lanes and staged queue, endpoint
// record, in-flight count and counters), which the rest of the engine
// reaches only through Peer's methods.
//
// Thread-safety: each accessor is as safe as the state it returns.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/device/peer.h"

namespace tervane::device {

class PeerTestPeer {
 public:
  static PeerHost& host(Peer& p) { return p.host_; }
  static PeerTimers& timers(Peer& p) { return p.timers_; }
  static PeerQueues& queue(Peer& p) { return p.queue_; }
  static auto& endpoint(Peer& p) { return p.endpoint_; }
  static InFlight& stopping(Peer& p) { return p.stopping_; }
  static std::atomic<uint64_t>& txBytes(Peer& p) { return p.txBytes_; }
  static std::atomic<uint64_t>& rxBytes(Peer& p) { return p.rxBytes_; }
  static std::atomic<uint32_t>& handshakeTryNum(Peer& p) { return p.handshakeTryNum_; }
  static auto& stagedTakeHook(Peer& p) { return p.stagedTakeHook_; }
};

}  // namespace tervane::device
