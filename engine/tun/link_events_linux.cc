/*
 * Walks a buffer of netlink messages, then each link message's attributes, and emits events where
 * the result differs from the caller's LinkState. Headers are copied out, so the buffer needs no
 * alignment.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

#include "engine/tun/link_events.h"

namespace tervane::tun {

bool HandleLinkMessages(std::span<const uint8_t> data, int ifindex, LinkState* state,
                        const std::function<bool(Event)>& emit) {
  size_t off = 0;
  while (data.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, data.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > data.size() - off) break;
    const uint8_t* body = data.data() + off + NLMSG_HDRLEN;
    size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
    off += NLMSG_ALIGN(h.nlmsg_len);
    // The last message may lack padding: 45 bytes align to 48, and the unsigned subtraction in the
    // loop condition would wrap.
    if (off > data.size()) off = data.size();
    if (h.nlmsg_type != RTM_NEWLINK || body_len < sizeof(ifinfomsg)) continue;
    ifinfomsg ifi;
    std::memcpy(&ifi, body, sizeof ifi);
    if (ifi.ifi_index != ifindex) continue;

    // Starting from the reported value means a message without IFLA_MTU raises no MTU event.
    int mtu = state->mtu;
    size_t aoff = NLMSG_ALIGN(sizeof(ifinfomsg));
    while (aoff + sizeof(rtattr) <= body_len) {
      rtattr a;
      std::memcpy(&a, body + aoff, sizeof a);
      // A zero length would otherwise loop forever.
      if (a.rta_len < sizeof a || a.rta_len > body_len - aoff) break;
      if (a.rta_type == IFLA_MTU && a.rta_len >= RTA_LENGTH(sizeof(uint32_t))) {
        uint32_t v;
        std::memcpy(&v, body + aoff + RTA_LENGTH(0), sizeof v);
        mtu = static_cast<int>(v);
      }
      aoff += RTA_ALIGN(a.rta_len);
    }

    bool up = (ifi.ifi_flags & IFF_UP) != 0;
    if (up != state->up) {
      if (!emit(up ? EventUp : EventDown)) return false;
      // Stored only after emit accepts, so a refused event is not recorded as reported.
      state->up = up;
    }
    if (mtu != state->mtu) {
      if (!emit(EventMTUUpdate)) return false;
      state->mtu = mtu;
    }
  }
  return true;
}

}  // namespace tervane::tun
