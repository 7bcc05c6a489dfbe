// Interface-event rule of the TUN device's listener, apart from the socket so
// that it can be tested with hand-made messages.
//
// Not thread-safe: one listener owns its LinkState.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/tun/tun.h"

namespace tervane::tun {

// What the listener has last reported.
struct LinkState {
  bool up = false;
  int mtu = 0;
};

// HandleLinkMessages walks one read of rtnetlink messages and, for each
// RTM_NEWLINK of interface `ifindex`, emits EventUp or EventDown when the up
// flag changed and then EventMTUUpdate when the MTU changed (so the first
// message gives EventMTUUpdate, after EventUp when the interface is up).
// Other messages and other interfaces are skipped, as is a truncated tail.
// Returns false as soon as `emit` does (the queue was closed).
bool HandleLinkMessages(std::span<const uint8_t> data, int ifindex, LinkState* state,
                        const std::function<bool(Event)>& emit);

}  // namespace tervane::tun
