/*
 * Checks the prefix table and the text parsers, first with hand-picked prefixes and then with
 * random ones compared against Ref, a plain list searched from end to end. The helpers P, lookup
 * and entries turn text into table calls and collect a peer's prefixes as strings, so list order
 * is compared as well as lookup results. The random test applies the same inserts and removals to
 * both tables and expects the same answers after each batch.
 */
#include "engine/allowedips/allowedips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tervane::device {
namespace {

// The table never dereferences peers, so distinct addresses serve as peers.
Peer* fake_peer(int i) { return reinterpret_cast<Peer*>(uintptr_t(0x1000) * uintptr_t(i + 1)); }
// Index 0 maps to 0x1000 rather than null, because a null peer means no owner in the table.
Peer* const A = fake_peer(0);
Peer* const B = fake_peer(1);
Peer* const C = fake_peer(2);

// A failed parse is recorded but does not stop the test. The returned prefix then has address
// length 0, on which Insert aborts.
IPPrefix P(const char* text) {
  IPPrefix p;
  Error err = IPPrefix::Parse(text, &p);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return p;
}

Peer* lookup(AllowedIPs& t, const char* addr) {
  IPAddr a;
  EXPECT_TRUE(IPAddr::Parse(addr, &a)) << addr;
  return t.Lookup(a.span());
}

std::vector<std::string> entries(AllowedIPs& t, Peer* p) {
  std::vector<std::string> out;
  t.EntriesForPeer(p, [&](const IPPrefix& e) {
    out.push_back(e.String());
    return true;
  });
  return out;
}

using V = std::vector<std::string>;

TEST(AllowedIPsTest, LongestPrefixWins) {
  AllowedIPs t;
  t.Insert(P("10.0.0.0/8"), A);
  t.Insert(P("10.1.0.0/16"), B);
  EXPECT_EQ(lookup(t, "10.1.2.3"), B);
  EXPECT_EQ(lookup(t, "10.2.0.1"), A);
  EXPECT_EQ(lookup(t, "11.0.0.1"), nullptr);

  t.Insert(P("0.0.0.0/0"), C);
  EXPECT_EQ(lookup(t, "11.0.0.1"), C);
  EXPECT_EQ(lookup(t, "10.1.2.3"), B);
  t.Insert(P("10.1.2.3/32"), C);
  EXPECT_EQ(lookup(t, "10.1.2.3"), C);
  EXPECT_EQ(lookup(t, "10.1.2.4"), B);
}

TEST(AllowedIPsTest, InsertMasksAndMovesPrefixes) {
  AllowedIPs t;
  t.Insert(P("10.1.2.3/8"), A);
  EXPECT_EQ(entries(t, A), (V{"10.0.0.0/8"}));

  // Same prefix, same peer: one node, moved to the end of the list.
  t.Insert(P("192.168.0.0/16"), A);
  t.Insert(P("10.0.0.0/8"), A);
  EXPECT_EQ(entries(t, A), (V{"192.168.0.0/16", "10.0.0.0/8"}));

  // Another peer takes it over and lists it last.
  t.Insert(P("172.16.0.0/12"), B);
  t.Insert(P("10.0.0.0/8"), B);
  EXPECT_EQ(entries(t, A), (V{"192.168.0.0/16"}));
  EXPECT_EQ(entries(t, B), (V{"172.16.0.0/12", "10.0.0.0/8"}));
  EXPECT_EQ(lookup(t, "10.9.9.9"), B);
}

TEST(AllowedIPsTest, BranchNodes) {
  AllowedIPs t;
  // Two /24s below a common /23 branch without an owner.
  t.Insert(P("10.0.0.0/24"), A);
  t.Insert(P("10.0.1.0/24"), B);
  EXPECT_EQ(lookup(t, "10.0.0.9"), A);
  EXPECT_EQ(lookup(t, "10.0.1.9"), B);
  EXPECT_EQ(lookup(t, "10.0.2.9"), nullptr);

  // Removing the first owner collapses the branch: only 10.0.1.0/24 is left.
  t.RemoveByPeer(A);
  EXPECT_EQ(lookup(t, "10.0.0.9"), nullptr);
  EXPECT_EQ(lookup(t, "10.0.1.9"), B);
  EXPECT_EQ(entries(t, A), V{});

  // The /23 branch gets an owner: it now answers for its other half too.
  t.Insert(P("10.0.0.0/24"), A);
  t.Insert(P("10.0.0.0/23"), C);
  EXPECT_EQ(entries(t, C), (V{"10.0.0.0/23"}));
  // Each half of the /23 has its own /24, so C wins no lookup here and only its list shows the
  // insert.
  EXPECT_EQ(lookup(t, "10.0.0.1"), A);
  EXPECT_EQ(lookup(t, "10.0.1.1"), B);

  // Removing the owner of a node with two children leaves a branch; lookups
  // fall back to the next shorter prefix.
  t.Insert(P("10.0.0.0/16"), A);
  t.RemoveByPeer(C);
  EXPECT_EQ(lookup(t, "10.0.1.1"), B);
  EXPECT_EQ(lookup(t, "10.0.0.1"), A);
  // Removing B's leaf also collapses the /23 that C left as a branch, and A's /24 moves up
  // directly below the /16.
  t.RemoveByPeer(B);
  EXPECT_EQ(lookup(t, "10.0.1.1"), A) << "falls back to 10.0.0.0/16";
  // A owns both remaining nodes. The /24 was added first and goes first, as a leaf below an owned
  // parent; the /16 then empties the root slot.
  t.RemoveByPeer(A);
  EXPECT_EQ(lookup(t, "10.0.0.1"), nullptr);
}

TEST(AllowedIPsTest, FamiliesAreSeparate) {
  AllowedIPs t;
  t.Insert(P("::ffff:10.0.0.0/104"), A);
  t.Insert(P("2001:db8::/32"), B);
  EXPECT_EQ(lookup(t, "10.0.0.1"), nullptr) << "a mapped prefix never matches a 4-byte lookup";
  EXPECT_EQ(lookup(t, "::ffff:10.0.0.1"), A);
  EXPECT_EQ(lookup(t, "2001:db8:1::1"), B);
  // 2001:db9 differs from 2001:db8 in the last bit of the /32, so only 31 bits agree.
  EXPECT_EQ(lookup(t, "2001:db9::1"), nullptr);
  EXPECT_EQ(entries(t, A), (V{"::ffff:10.0.0.0/104"}));
  t.Insert(P("::/0"), C);
  t.Insert(P("2001:db8::1/128"), C);
  EXPECT_EQ(lookup(t, "2001:db8::1"), C);
  EXPECT_EQ(lookup(t, "2001:db8::2"), B);
  EXPECT_EQ(lookup(t, "fe80::1"), C);
}

TEST(AllowedIPsTest, EntriesForPeerStopsWhenAsked) {
  AllowedIPs t;
  t.Insert(P("10.0.0.0/8"), A);
  t.Insert(P("11.0.0.0/8"), A);
  t.Insert(P("12.0.0.0/8"), A);
  int calls = 0;
  // The callback returns true on the first call and false on the second, so the third prefix is
  // not visited.
  t.EntriesForPeer(A, [&](const IPPrefix&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(AllowedIPsTest, PrefixParsing) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.0.0.0/8", true},     {"0.0.0.0/0", true},      {"1.2.3.4/32", true},  {"::/0", true},
      {"::1/128", true},        {"10.0.0.0", false},      {"10.0.0.0/33", false}, {"::/129", false},
      {"10.0.0.0/-1", false},   {"10.0.0.0/08", false},   {"10.0.0.0/", false},  {"10.0.0/8", false},
      {"fe80::1%eth0/64", false}, {"host/8", false},      {"/8", false},         {"010.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    IPPrefix p;
    // An Error converts to true on failure, so its negation means the text was accepted.
    EXPECT_EQ(!IPPrefix::Parse(c.text, &p), c.ok) << c.text;
  }
}

// A linear longest-prefix reference.
struct Ref {
  struct E {
    std::array<uint8_t, 16> bits;
    uint8_t len, cidr;
    Peer* peer;
  };
  std::vector<E> entries;

  static bool matches(const E& e, const uint8_t* a) {
    unsigned full = e.cidr / 8, rest = e.cidr % 8;
    if (std::memcmp(e.bits.data(), a, full) != 0) return false;
    // Testing rest first matters for full-length prefixes: with cidr 128, full is 16, one past the
    // end of bits. For cidr 12, full is 1 and the mask is 0xf0.
    return rest == 0 || ((e.bits[full] ^ a[full]) & uint8_t(0xff << (8 - rest))) == 0;
  }
  void insert(const uint8_t* a, uint8_t len, uint8_t cidr, Peer* p) {
    E e{{}, len, cidr, p};
    std::memcpy(e.bits.data(), a, len);
    // Clearing the bits after the prefix lets the comparison below treat differently written forms
    // of one prefix as the same entry.
    for (unsigned i = cidr; i < len * 8u; i++) e.bits[i / 8] &= uint8_t(~(1u << (7 - i % 8)));
    for (auto& x : entries) {
      if (x.len == len && x.cidr == cidr && x.bits == e.bits) {
        x.peer = p;
        return;
      }
    }
    entries.push_back(e);
  }
  void remove(Peer* p) { std::erase_if(entries, [&](const E& e) { return e.peer == p; }); }
  Peer* lookup(const uint8_t* a, uint8_t len) const {
    const E* best = nullptr;
    for (const auto& e : entries) {
      // Ties cannot occur: two matching entries of equal length would be the same prefix, and
      // insert keeps only one of those.
      if (e.len == len && matches(e, a) && (best == nullptr || e.cidr > best->cidr)) best = &e;
    }
    return best ? best->peer : nullptr;
  }
};

TEST(AllowedIPsTest, MatchesLinearReference) {
  std::mt19937_64 rng(12345);
  AllowedIPs t;
  Ref ref;
  constexpr int kPeers = 20;
  // Addresses share their first bytes often, so prefixes nest and branch.
  auto RandomAddr = [&](uint8_t len, uint8_t* a) {
    for (int i = 0; i < len; i++) a[i] = uint8_t(rng());
    a[0] = uint8_t(rng() % 4);
    if (len == 16) a[1] = uint8_t(rng() % 4);
  };
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 1500; i++) {
      uint8_t len = rng() % 2 ? 4 : 16;
      IPPrefix p;
      p.addr.len = len;
      RandomAddr(len, p.addr.bytes.data());
      // The extra 1 makes both ends possible, 0 to 32 or 0 to 128.
      p.bits = uint8_t(rng() % (len * 8 + 1));
      Peer* peer = fake_peer(int(rng() % kPeers));
      t.Insert(p, peer);
      ref.insert(p.addr.bytes.data(), len, p.bits, peer);
    }
    for (int i = 0; i < 2000; i++) {
      uint8_t len = rng() % 2 ? 4 : 16;
      uint8_t a[16];
      RandomAddr(len, a);
      if (i % 2 == 0) {
        // Near an inserted address: one bit flipped somewhere, so long
        // prefixes are hit and just missed.
        const auto& e = ref.entries[rng() % ref.entries.size()];
        len = e.len;
        std::memcpy(a, e.bits.data(), len);
        unsigned bit = unsigned(rng() % (len * 8));
        // A flip inside the prefix makes the address miss that entry, while a flip after it still
        // matches.
        a[bit / 8] ^= uint8_t(1u << (7 - bit % 8));
      }
      ASSERT_EQ(t.Lookup(std::span<const uint8_t>(a, len)), ref.lookup(a, len)) << "round " << round;
    }
    // Each peer lists exactly its prefixes.
    for (int k = 0; k < kPeers; k++) {
      size_t n = 0;
      // The condition is true on each call, so the walk never stops early and n counts the whole
      // list.
      t.EntriesForPeer(fake_peer(k), [&](const IPPrefix&) { return ++n > 0; });
      size_t want = std::count_if(ref.entries.begin(), ref.entries.end(),
                                  [&](const Ref::E& e) { return e.peer == fake_peer(k); });
      ASSERT_EQ(n, want) << "peer " << k;
    }
    // Remove a few peers and compare again.
    for (int k = round; k < kPeers; k += 4) {
      // Round 0 removes peers 0, 4, 8, 12 and 16, and later rounds start one higher. The other
      // peers stay, so the next round inserts into a trie already reshaped by removals.
      t.RemoveByPeer(fake_peer(k));
      ref.remove(fake_peer(k));
    }
    for (int i = 0; i < 1000; i++) {
      uint8_t len = rng() % 2 ? 4 : 16;
      uint8_t a[16];
      RandomAddr(len, a);
      ASSERT_EQ(t.Lookup(std::span<const uint8_t>(a, len)), ref.lookup(a, len)) << "after removal " << round;
    }
  }
}

}  // namespace
}  // namespace tervane::device
