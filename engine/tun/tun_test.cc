#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/tun/link_events.h"
#include "engine/tun/tun.h"

namespace tervane::tun {
namespace {

// Appends one netlink message of `type` for `ifindex` with the given flags
// and, when mtu >= 0, an IFLA_MTU attribute.
void AddLinkMessage(std::vector<uint8_t>* out, uint16_t type, int ifindex, unsigned flags, int mtu) {
  std::vector<uint8_t> msg(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)));
  ifinfomsg ifi{};
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = flags;
  std::memcpy(msg.data() + NLMSG_HDRLEN, &ifi, sizeof ifi);
  // An unrelated attribute first, so the parser has to walk the list.
  rtattr name{static_cast<unsigned short>(RTA_LENGTH(6)), IFLA_IFNAME};
  msg.resize(msg.size() + RTA_SPACE(6));
  std::memcpy(msg.data() + msg.size() - RTA_SPACE(6), &name, sizeof name);
  std::memcpy(msg.data() + msg.size() - RTA_SPACE(6) + RTA_LENGTH(0), "utun9", 6);
  if (mtu >= 0) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(4)), IFLA_MTU};
    uint32_t v = static_cast<uint32_t>(mtu);
    size_t at = msg.size();
    msg.resize(at + RTA_SPACE(4));
    std::memcpy(msg.data() + at, &a, sizeof a);
    std::memcpy(msg.data() + at + RTA_LENGTH(0), &v, 4);
  }
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(msg.size());
  h.nlmsg_type = type;
  std::memcpy(msg.data(), &h, sizeof h);
  out->insert(out->end(), msg.begin(), msg.end());
}

std::vector<Event> Events(const std::vector<uint8_t>& data, LinkState* st, int ifindex = 7) {
  std::vector<Event> got;
  EXPECT_TRUE(HandleLinkMessages(data, ifindex, st, [&](Event e) {
    got.push_back(e);
    return true;
  }));
  return got;
}

TEST(LinkEventsTest, StatusRule) {
  LinkState st;
  std::vector<uint8_t> m;
  // First message of an up interface: EventUp, then EventMTUUpdate.
  AddLinkMessage(&m, RTM_NEWLINK, 7, IFF_UP, 1280);
  EXPECT_EQ(Events(m, &st), (std::vector<Event>{EventUp, EventMTUUpdate}));
  // The same flags and MTU again: nothing.
  EXPECT_EQ(Events(m, &st), std::vector<Event>{});
  // Other interfaces, other message types and a missing MTU change nothing.
  m.clear();
  AddLinkMessage(&m, RTM_NEWLINK, 8, 0, 1500);
  AddLinkMessage(&m, RTM_DELLINK, 7, 0, 1500);
  AddLinkMessage(&m, RTM_NEWLINK, 7, IFF_UP, -1);
  EXPECT_EQ(Events(m, &st), std::vector<Event>{});
  // Several messages in one read: down with a new MTU, then up again.
  m.clear();
  AddLinkMessage(&m, RTM_NEWLINK, 7, 0, 1400);
  AddLinkMessage(&m, RTM_NEWLINK, 7, IFF_UP, 1400);
  EXPECT_EQ(Events(m, &st), (std::vector<Event>{EventDown, EventMTUUpdate, EventUp}));
}

TEST(LinkEventsTest, FirstMessageOfDownInterfaceGivesOnlyMTU) {
  LinkState st;
  std::vector<uint8_t> m;
  AddLinkMessage(&m, RTM_NEWLINK, 7, 0, 1500);
  EXPECT_EQ(Events(m, &st), std::vector<Event>{EventMTUUpdate});
}

TEST(LinkEventsTest, MalformedInputIsSkipped) {
  std::vector<uint8_t> good;
  AddLinkMessage(&good, RTM_NEWLINK, 7, IFF_UP, 1280);
  for (size_t cut = 0; cut < good.size(); cut++) {
    LinkState st;
    std::vector<uint8_t> part(good.begin(), good.begin() + cut);
    Events(part, &st);  // must not read past the end (ASan checks)
  }
  // A header that claims more than the read holds.
  std::vector<uint8_t> lying = good;
  nlmsghdr h;
  std::memcpy(&h, lying.data(), sizeof h);
  h.nlmsg_len = 4096;
  std::memcpy(lying.data(), &h, sizeof h);
  LinkState st;
  EXPECT_EQ(Events(lying, &st), std::vector<Event>{});
}

TEST(LinkEventsTest, StopsWhenQueueClosed) {
  std::vector<uint8_t> m;
  AddLinkMessage(&m, RTM_NEWLINK, 7, IFF_UP, 1280);
  LinkState st;
  int calls = 0;
  EXPECT_FALSE(HandleLinkMessages(m, 7, &st, [&](Event) {
    calls++;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(CreateTUNTest, NameRule) {
  for (const char* bad : {"tun0", "utun-1", "utunx", "", "utu", "Utun1", "utun99999999999"}) {
    auto [dev, err] = CreateTUN(bad, 1280);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(err.message(), "Interface name must be utun[0-9]*") << bad;
  }
}

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(ErrTooManySegments().message(), "too many segments");
  EXPECT_EQ(ErrClosed().message(), "file already closed");
  EXPECT_EQ(ErrShortBuffer().message(), "short buffer");
}

}  // namespace
}  // namespace tervane::tun
