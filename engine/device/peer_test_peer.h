// PeerTestPeer gives the device's tests the inside state of a Peer they
// check or steer, which the rest of the engine reaches only through Peer's
// methods.
//
// Thread-safety: each accessor is as safe as the state it returns.
#pragma once

#include "engine/device/peer.h"

namespace tervane::device {

class PeerTestPeer {
 public:
  static PeerHost& host(Peer& p) { return p.host_; }
};

}  // namespace tervane::device
