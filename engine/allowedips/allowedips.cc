/*
 * Keeps address prefixes in one binary trie per family and finds the owner of the longest prefix
 * covering an address. Insert picks the trie; InsertLocked finds the place with nodePlacement and
 * links the new node there, adding an ownerless branch node where two prefixes part. Each node
 * with an owner is also in that peer's list, which EntriesForPeer and RemoveByPeer follow. A node
 * records the address of the pointer that leads to it, so it can be replaced without a search from
 * the root.
 */
#include "engine/allowedips/allowedips.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace tervane::device {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// Number of leading bits in which a and b (both len bytes) agree.
inline unsigned commonBits(const uint8_t* a, const uint8_t* b, uint8_t len) {
  if (len == 4) {
    uint32_t x = Be32(a) ^ Be32(b);
    return x == 0 ? 32 : unsigned(__builtin_clz(x));
  }
  if (len == 16) {
    uint64_t x = Be64(a) ^ Be64(b);
    if (x != 0) return unsigned(__builtin_clzll(x));
    x = Be64(a + 8) ^ Be64(b + 8);
    return x == 0 ? 128 : 64 + unsigned(__builtin_clzll(x));
  }
  fatal("Wrong size bit string");
}

// Clears the bits after cidr so that equal prefixes have equal bytes. With cidr 12, byte 0 stays,
// byte 1 is masked with 0xf0 and the rest become zero.
inline void maskSelf(trieEntry* n) {
  unsigned total = unsigned(n->bits_len) * 8;
  if ((n->bits_len != 4 && n->bits_len != 16) || n->cidr > total) return;
  for (unsigned i = 0; i < n->bits_len; i++) {
    unsigned first = i * 8;
    if (first >= n->cidr) {
      n->bits[i] = 0;
    } else if (first + 8 > n->cidr) {
      n->bits[i] &= uint8_t(0xff << (8 - (n->cidr - first)));
    }
  }
}

// The address's first bit after the node's prefix.
inline int choose(const trieEntry* n, const uint8_t* ip) {
  // n->cidr must be less than the address length in bits; for a /32 node, bitAtByte is 4, one past
  // an IPv4 address.
  return (ip[n->bitAtByte] >> n->bitAtShift) & 1;
}

// The slot and the back pointer must change together, since RemoveByPeer writes through parentBit
// to unhook a node.
inline void Link(trieEntry** slot, uint8_t type, trieEntry* n) {
  n->parent = parentIndirection{slot, type};
  *slot = n;
}

// Hangs n in parent's child slot chosen by n's bits, or in the root slot when
// there is no parent.
inline void LinkBelow(trieEntry** root, trieEntry* parent, trieEntry* n) {
  if (parent == nullptr) {
    Link(root, 2, n);
  } else {
    int bit = choose(parent, n->bits.data());
    Link(&parent->child[bit], uint8_t(bit), n);
  }
}

// The node that owns a child slot.
inline trieEntry* SlotOwner(const parentIndirection& p) {
  // Stepping back by parentBitType reaches child[0], and subtracting its offset gives the node.
  // This holds only for types 0 and 1; a root slot lies in AllowedIPs, not in a trieEntry.
  trieEntry** first = p.parentBit - p.parentBitType;
  return reinterpret_cast<trieEntry*>(reinterpret_cast<char*>(first) - offsetof(trieEntry, child));
}

inline void zeroizePointers(trieEntry* n) {
  n->peer = nullptr;
  n->child[0] = n->child[1] = nullptr;
  n->parent.parentBit = nullptr;
}

trieEntry* NewNode(Peer* peer, const uint8_t* ip, uint8_t len, uint8_t cidr) {
  auto* n = new trieEntry;
  n->peer = peer;
  n->bits_len = len;
  std::memcpy(n->bits.data(), ip, len);
  n->cidr = cidr;
  n->bitAtByte = uint8_t(cidr / 8);
  // Bits count from the most significant one: a /23 gives byte 2, shift 0, the lowest bit of the
  // third byte.
  n->bitAtShift = uint8_t(7 - cidr % 8);
  maskSelf(n);
  return n;
}

// Walks down from node while the nodes are prefixes of ip/cidr; returns the
// deepest such node, and whether its length is exactly cidr.
trieEntry* nodePlacement(trieEntry* node, const uint8_t* ip, uint8_t cidr, bool* exact) {
  trieEntry* parent = nullptr;
  *exact = false;
  // A child's prefix extends its parent's, so the first node that is too long or disagrees ends
  // the search. Null is returned when even the first node fails.
  while (node != nullptr && node->cidr <= cidr && commonBits(node->bits.data(), ip, node->bits_len) >= node->cidr) {
    parent = node;
    if (parent->cidr == cidr) {
      *exact = true;
      return parent;
    }
    node = node->child[choose(node, ip)];
  }
  return parent;
}

}  // namespace

// --- addresses and prefixes ---

bool IPAddr::Parse(std::string_view text, IPAddr* out) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  // inet_pton reads a C string and would stop at an embedded NUL, accepting text with anything
  // after it.
  if (s.find('\0') != std::string::npos || s.find('%') != std::string::npos) return false;
  IPAddr a;
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return false;
    a.len = 16;
  } else {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return false;
    a.len = 4;
  }
  *out = a;
  return true;
}

IPAddr IPAddr::From4(const uint8_t b[4]) {
  IPAddr a;
  std::memcpy(a.bytes.data(), b, 4);
  a.len = 4;
  return a;
}

IPAddr IPAddr::From16(const uint8_t b[16]) {
  IPAddr a;
  std::memcpy(a.bytes.data(), b, 16);
  a.len = 16;
  return a;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (len == 4) return inet_ntop(AF_INET, bytes.data(), buf, sizeof(buf));
  if (len == 16) return inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf));
  return "invalid IP";
}

Error IPPrefix::Parse(std::string_view text, IPPrefix* out) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Errorf("invalid prefix {}: no '/'", Quote(text));
  }
  IPAddr a;
  if (!IPAddr::Parse(text.substr(0, slash), &a)) {
    return Errorf("invalid prefix {}: invalid address {}", Quote(text), Quote(text.substr(0, slash)));
  }
  std::string_view bits = text.substr(slash + 1);
  unsigned n = 0;
  // Three digits at most keep an accepted n below 1000. Longer text may wrap n, but ok is already
  // false then.
  bool ok = !bits.empty() && bits.size() <= 3 && !(bits.size() > 1 && bits[0] == '0');
  for (char c : bits) {
    if (c < '0' || c > '9') ok = false;
    n = n * 10 + unsigned(c - '0');
  }
  if (!ok || n > unsigned(a.len) * 8) {
    return Errorf("invalid prefix {}: bad bits after slash: {}", Quote(text), Quote(bits));
  }
  out->addr = a;
  out->bits = uint8_t(n);
  return Error();
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

// --- the table ---

AllowedIPs::~AllowedIPs() {
  WriterLock l(mutex_);
  FreeAll(IPv4_);
  FreeAll(IPv6_);
  IPv4_ = IPv6_ = nullptr;
  peer_lists_.clear();
}

// Children go first because the node holds the only pointers to them. Recursion depth is bounded:
// cidr grows at each level, so a path has at most 129 nodes.
void AllowedIPs::FreeAll(trieEntry* node) {
  if (node == nullptr) return;
  FreeAll(node->child[0]);
  FreeAll(node->child[1]);
  delete node;
}

void AllowedIPs::addToPeerEntries(trieEntry* node) {
  PeerList& l = peer_lists_[node->peer];
  node->list_prev = l.back;
  node->list_next = nullptr;
  if (l.back != nullptr) {
    l.back->list_next = node;
  } else {
    l.front = node;
  }
  l.back = node;
  node->in_list = true;
}

// Must run before node->peer changes, since that field finds the list. Branch nodes are in no list
// and return at once. An emptied list is erased, so a peer without prefixes has no map entry.
void AllowedIPs::removeFromPeerEntries(trieEntry* node) {
  if (!node->in_list) return;
  auto it = peer_lists_.find(node->peer);
  if (it == peer_lists_.end()) fatal("trie node missing from its peer's list");
  PeerList& l = it->second;
  if (node->list_prev != nullptr) node->list_prev->list_next = node->list_next; else l.front = node->list_next;
  if (node->list_next != nullptr) node->list_next->list_prev = node->list_prev; else l.back = node->list_prev;
  node->list_prev = node->list_next = nullptr;
  node->in_list = false;
  if (l.front == nullptr) peer_lists_.erase(it);
}

void AllowedIPs::InsertLocked(trieEntry** root, const uint8_t* ip, uint8_t len, uint8_t cidr, Peer* peer) {
  if (*root == nullptr) {
    trieEntry* n = NewNode(peer, ip, len, cidr);
    addToPeerEntries(n);
    Link(root, 2, n);
    return;
  }
  bool exact;
  trieEntry* node = nodePlacement(*root, ip, cidr, &exact);
  // The exact node may be an ownerless branch; removal from a list then does nothing and the
  // branch simply gains an owner.
  if (exact) {
    // The prefix moves to the new owner, at the end of its list.
    removeFromPeerEntries(node);
    node->peer = peer;
    addToPeerEntries(node);
    return;
  }

  trieEntry* nn = NewNode(peer, ip, len, cidr);
  addToPeerEntries(nn);

  trieEntry* down;
  if (node == nullptr) {
    down = *root;
  } else {
    int bit = choose(node, ip);
    down = node->child[bit];
    if (down == nullptr) {
      Link(&node->child[bit], uint8_t(bit), nn);
      return;
    }
  }
  unsigned common = std::min<unsigned>(commonBits(down->bits.data(), ip, len), cidr);
  trieEntry* parent = node;
  if (nn->cidr == common) {
    // nn is a prefix of down: down goes below it.
    int bit = choose(nn, down->bits.data());
    Link(&nn->child[bit], uint8_t(bit), down);
    LinkBelow(root, parent, nn);
    return;
  }

  trieEntry* branch = NewNode(nullptr, nn->bits.data(), len, uint8_t(common));
  int bit = choose(branch, down->bits.data());
  Link(&branch->child[bit], uint8_t(bit), down);
  bit = choose(branch, nn->bits.data());
  Link(&branch->child[bit], uint8_t(bit), nn);
  LinkBelow(root, parent, branch);
}

void AllowedIPs::Insert(const IPPrefix& prefix, Peer* peer) {
  WriterLock l(mutex_);
  if (prefix.addr.len == 16) {
    InsertLocked(&IPv6_, prefix.addr.bytes.data(), 16, std::min<uint8_t>(prefix.bits, 128), peer);
  } else if (prefix.addr.len == 4) {
    InsertLocked(&IPv4_, prefix.addr.bytes.data(), 4, std::min<uint8_t>(prefix.bits, 32), peer);
  } else {
    fatal("inserting unknown address type");
  }
}

Peer* AllowedIPs::Lookup(std::span<const uint8_t> address) {
  ReaderLock l(mutex_);
  trieEntry* node;
  uint8_t len;
  if (address.size() == 16) {
    node = IPv6_;
    len = 16;
  } else if (address.size() == 4) {
    node = IPv4_;
    len = 4;
  } else {
    fatal("looking up unknown address type");
  }
  const uint8_t* ip = address.data();
  Peer* found = nullptr;
  while (node != nullptr && commonBits(node->bits.data(), ip, len) >= node->cidr) {
    if (node->peer != nullptr) found = node->peer;
    // A full-length node has no next bit, and choose would read past the address.
    if (node->bitAtByte == len) break;
    node = node->child[choose(node, ip)];
  }
  return found;
}

void AllowedIPs::EntriesForPeer(Peer* peer, const std::function<bool(const IPPrefix&)>& fn) {
  ReaderLock l(mutex_);
  auto it = peer_lists_.find(peer);
  if (it == peer_lists_.end()) return;
  for (trieEntry* n = it->second.front; n != nullptr; n = n->list_next) {
    IPPrefix p;
    p.addr = n->bits_len == 4 ? IPAddr::From4(n->bits.data()) : IPAddr::From16(n->bits.data());
    p.bits = n->cidr;
    if (!fn(p)) return;
  }
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  WriterLock l(mutex_);
  auto it = peer_lists_.find(peer);
  if (it == peer_lists_.end()) return;
  trieEntry* next = it->second.front;
  while (next != nullptr) {
    trieEntry* node = next;
    next = node->list_next;  // taken before the list changes (it may be erased)

    removeFromPeerEntries(node);
    node->peer = nullptr;
    if (node->child[0] != nullptr && node->child[1] != nullptr) continue;  // stays as a branch

    trieEntry* child = node->child[0] != nullptr ? node->child[0] : node->child[1];
    if (child != nullptr) child->parent = node->parent;
    *node->parent.parentBit = child;
    // If a child moved up, the parent still has as many children as before, and a root slot has no
    // parent node. Only a removed leaf below another node can leave a branch to collapse.
    if (child != nullptr || node->parent.parentBitType == 2) {
      zeroizePointers(node);
      delete node;
      continue;
    }
    trieEntry* parent = SlotOwner(node->parent);
    // A parent with an owner stays, even without children, because it still answers lookups.
    if (parent->peer != nullptr) {
      zeroizePointers(node);
      delete node;
      continue;
    }
    // parent is a branch node left with one child: the sibling takes its place.
    trieEntry* sibling = parent->child[node->parent.parentBitType ^ 1];
    // Ownerless nodes have two children between calls, so sibling is not null. The parent freed
    // below is in no list, so next cannot point at it.
    sibling->parent = parent->parent;
    *parent->parent.parentBit = sibling;
    zeroizePointers(node);
    zeroizePointers(parent);
    delete node;
    delete parent;
  }
}

}  // namespace tervane::device
