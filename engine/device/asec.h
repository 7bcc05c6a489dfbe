// Obfuscation settings ("ASec"): the settings record, the engine-wide message
// type values and the two length/type tables the receive path uses to spot
// handshake messages that travel behind a random prefix.
//
// Thread-safety:
//  - The four type values are atomics; the encryption workers read
//    MessageTransportType without any lock.
//  - The two tables are immutable snapshots replaced as a whole by
//    Device::handlePostConfig; readers load a snapshot (LoadASecTables) and may
//    keep using it after a newer one is installed. Loading never allocates.
//  - aSecCfgType itself is a plain value; the copy in force (Device::aSecCfg)
//    is guarded by Device::aSecMux.
//
// Fields of Device that belong to this code (declared in device.h):
//   RWMutex aSecMux;                                   // over aSecCfg, junkCreator, tables
//   aSecCfgType aSecCfg TV_GUARDED_BY(aSecMux);        // all zero on a new device
//   std::atomic<bool> isASecOn{false};
//   std::unique_ptr<junkCreator> junkCreator TV_GUARDED_BY(aSecMux);
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tervane::device {

// The nine obfuscation settings. A set operation fills a zeroed temp record;
// isSet tells whether any of the nine keys appeared in it.
struct aSecCfgType {
  bool isSet = false;
  int64_t junkPacketCount = 0;         // jc
  int64_t junkPacketMinSize = 0;       // jmin
  int64_t junkPacketMaxSize = 0;       // jmax (exclusive bound)
  int64_t initPacketJunkSize = 0;      // s1
  int64_t responsePacketJunkSize = 0;  // s2
  uint32_t initPacketMagicHeader = 0;       // h1
  uint32_t responsePacketMagicHeader = 0;   // h2
  uint32_t underloadPacketMagicHeader = 0;  // h3
  uint32_t transportPacketMagicHeader = 0;  // h4
};

// Engine-wide type words (one set per process, shared by every device).
// Readers use memory_order_relaxed: a type value is a standalone word and no
// other data is published through it; handlePostConfig stores with relaxed
// order too and the tables carry their own (acquire/release) publication.
extern std::atomic<uint32_t> MessageInitiationType;   // default 1
extern std::atomic<uint32_t> MessageResponseType;     // default 2
extern std::atomic<uint32_t> MessageCookieReplyType;  // default 3
extern std::atomic<uint32_t> MessageTransportType;    // default 4

inline constexpr uint32_t kDefaultMessageInitiationType = 1;
inline constexpr uint32_t kDefaultMessageResponseType = 2;
inline constexpr uint32_t kDefaultMessageCookieReplyType = 3;
inline constexpr uint32_t kDefaultMessageTransportType = 4;

// A tiny map of at most four entries, fixed size so lookups never allocate.
// Put replaces an existing key (a later entry wins over an earlier one).
template <typename K, typename V>
class SmallMap {
 public:
  void Put(K key, V value) {
    for (size_t i = 0; i < size_; i++) {
      if (entries_[i].first == key) {
        entries_[i].second = value;
        return;
      }
    }
    if (size_ < entries_.size()) entries_[size_++] = {key, value};
  }
  // Returns true and sets *value when key is present.
  bool Get(K key, V* value) const {
    for (size_t i = 0; i < size_; i++) {
      if (entries_[i].first == key) {
        *value = entries_[i].second;
        return true;
      }
    }
    return false;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::array<std::pair<K, V>, 4> entries_{};
  size_t size_ = 0;
};

// One snapshot of both tables.
struct ASecTables {
  // datagram length -> message type a datagram of that length is taken to be
  SmallMap<int64_t, uint32_t> packetSizeToMsgType;
  // message type -> length of its random prefix
  SmallMap<uint32_t, int64_t> msgTypeToJunkSize;
};

// LoadASecTables returns the tables in force (both empty until the first
// post-configuration). Never null. Cheap: one atomic load and a refcount.
std::shared_ptr<const ASecTables> LoadASecTables();
// StoreASecTables installs a new snapshot (used by handlePostConfig and tests).
void StoreASecTables(std::shared_ptr<const ASecTables> tables);

// Convenience lookups on the snapshot in force.
bool packetSizeToMsgType(int64_t size, uint32_t* msgType);
bool msgTypeToJunkSize(uint32_t msgType, int64_t* junk_size);

// Puts the four type values back to 1, 2, 3, 4 (Device::resetProtocol calls
// this; the tables stay as they are).
void ResetMessageTypes();

}  // namespace tervane::device
