// AllowedIPs: the device's table of address prefixes, each owned by one peer.
// A path-compressed bitwise trie per address family answers longest-prefix
// matches: the destination of an outgoing packet gives its peer, the source of
// a decrypted packet is checked against the peer that sent it.
//
// Each peer's prefixes are also kept in a per-peer list, in the order the peer
// acquired them, so they can be listed and removed without walking the trie.
// The lists live in the table (keyed by peer) rather than in Peer, so Peer
// carries no trie type and the table is the one owner of its nodes.
//
// Thread-safety: thread-safe. One read-write lock (a leaf in the engine's lock
// order) covers both tries and every per-peer list. Lookup takes it for
// reading and never allocates. Peers are only compared by address, never
// dereferenced; a peer must be removed with RemoveByPeer before it is freed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace tervane::device {

class Peer;

// An IP address of either family: 4 bytes (IPv4) or 16 bytes (IPv6, IPv4-mapped
// addresses included). Bytes past len are zero.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16; 0 for an invalid address

  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
  bool operator==(const IPAddr&) const = default;
  // Parses dotted IPv4 or IPv6 text (no zone). False on anything else.
  static bool Parse(std::string_view text, IPAddr* out);
  static IPAddr From4(const uint8_t b[4]);
  static IPAddr From16(const uint8_t b[16]);
  std::string String() const;
};

// An address and a prefix length in bits.
struct IPPrefix {
  IPAddr addr;
  uint8_t bits = 0;

  bool operator==(const IPPrefix&) const = default;
  // Parses "address/length"; the address is kept as written (not masked).
  static Error Parse(std::string_view text, IPPrefix* out);
  // "address/length".
  std::string String() const;
};

struct trieEntry;

// Where a node hangs: the slot that points at it and which slot that is
// (0 or 1: that child slot of the parent node; 2: a root slot).
struct parentIndirection {
  trieEntry** parentBit = nullptr;
  uint8_t parentBitType = 0;
};

struct trieEntry {
  Peer* peer = nullptr;  // null for a branch node
  trieEntry* child[2] = {nullptr, nullptr};
  parentIndirection parent;
  uint8_t cidr = 0;
  uint8_t bitAtByte = 0;   // cidr / 8
  uint8_t bitAtShift = 0;  // 7 - cidr % 8
  uint8_t bits_len = 0;     // 4 or 16
  std::array<uint8_t, 16> bits{};
  // This node's element in its peer's list (perPeerElem): linked when in_list.
  bool in_list = false;
  trieEntry* list_prev = nullptr;
  trieEntry* list_next = nullptr;
};

class AllowedIPs {
 public:
  AllowedIPs() = default;
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Gives the prefix to peer (moving it from another owner if needed).
  void Insert(const IPPrefix& prefix, Peer* peer);
  // The peer owning the longest prefix matching address (4 or 16 bytes), or
  // null. Never allocates.
  Peer* Lookup(std::span<const uint8_t> address);
  // Calls fn with each of peer's prefixes in list order; stops when fn returns
  // false. fn runs under the read lock and must not modify the table.
  void EntriesForPeer(Peer* peer, const std::function<bool(const IPPrefix&)>& fn);
  // Removes every prefix of peer.
  void RemoveByPeer(Peer* peer);

 private:
  struct PeerList {
    trieEntry* front = nullptr;
    trieEntry* back = nullptr;
  };

  void InsertLocked(trieEntry** root, const uint8_t* ip, uint8_t len, uint8_t cidr, Peer* peer)
      TV_REQUIRES(mutex_);
  void addToPeerEntries(trieEntry* node) TV_REQUIRES(mutex_);
  void removeFromPeerEntries(trieEntry* node) TV_REQUIRES(mutex_);
  void FreeAll(trieEntry* node);

  RWMutex mutex_;
  trieEntry* IPv4_ TV_GUARDED_BY(mutex_) = nullptr;
  trieEntry* IPv6_ TV_GUARDED_BY(mutex_) = nullptr;
  std::unordered_map<const Peer*, PeerList> peer_lists_ TV_GUARDED_BY(mutex_);
};

}  // namespace tervane::device
