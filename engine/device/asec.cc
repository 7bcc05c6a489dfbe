/*
 * Keeps the process-wide message type values and the table snapshot in force, and turns one batch
 * of settings into the state that packet handling reads. Device::handlePostConfig checks the temp
 * record under aSecMux_, copies what passes into aSecCfg_, sets the type values, builds new tables
 * from the result and then reseeds the generator. Errors are collected rather than ending the run,
 * so a failed set can still have changed state.
 */
#include "engine/device/asec.h"

#include <atomic>
#include <string>

#include "engine/noise/constants.h"
#include "engine/device/device.h"
#include "engine/device/junk_creator.h"
#include "engine/device/uapi.h"

namespace tervane::device {

std::atomic<uint32_t> MessageInitiationType{kDefaultMessageInitiationType};
std::atomic<uint32_t> MessageResponseType{kDefaultMessageResponseType};
std::atomic<uint32_t> MessageCookieReplyType{kDefaultMessageCookieReplyType};
std::atomic<uint32_t> MessageTransportType{kDefaultMessageTransportType};

namespace {

// The tables in force. Stored with release and loaded with acquire, so a
// reader sees the snapshot's contents complete.
std::atomic<std::shared_ptr<const ASecTables>>& TablesSlot() {
  // Built on the first call, which C++ guards against concurrent callers. It starts with an empty
  // pair of tables, not null, so the lookups below can dereference it at once.
  static std::atomic<std::shared_ptr<const ASecTables>> slot{std::make_shared<const ASecTables>()};
  return slot;
}

}  // namespace

std::shared_ptr<const ASecTables> LoadASecTables() {
  return TablesSlot().load(std::memory_order_acquire);
}

void StoreASecTables(std::shared_ptr<const ASecTables> tables) {
  // tables must not be null, since the two lookups below dereference it unchecked. Readers still
  // holding the old snapshot keep it alive.
  TablesSlot().store(std::move(tables), std::memory_order_release);
}

bool packetSizeToMsgType(int64_t size, uint32_t* msgType) {
  // The temporary shared_ptr keeps the snapshot alive until Get returns. A caller that needs both
  // tables to match should load one snapshot itself, as a store can fall between two such calls.
  return LoadASecTables()->packetSizeToMsgType.Get(size, msgType);
}

bool msgTypeToJunkSize(uint32_t msgType, int64_t* junk_size) {
  return LoadASecTables()->msgTypeToJunkSize.Get(msgType, junk_size);
}

void ResetMessageTypes() {
  MessageInitiationType.store(kDefaultMessageInitiationType, std::memory_order_relaxed);
  MessageResponseType.store(kDefaultMessageResponseType, std::memory_order_relaxed);
  MessageCookieReplyType.store(kDefaultMessageCookieReplyType, std::memory_order_relaxed);
  MessageTransportType.store(kDefaultMessageTransportType, std::memory_order_relaxed);
}

void Device::resetProtocol() { ResetMessageTypes(); }

namespace {

// Collects the failures of one post-configuration: each new one carries the
// complete text of the earlier ones as its tail.
class error_chain {
 public:
  template <typename... Args>
  void add(fmt::format_string<Args...> f, Args&&... args) {
    std::string msg = fmt::format(f, std::forward<Args>(args)...);
    // Older text goes behind the new, so the latest failure reads first and each part keeps its
    // own IPC error prefix.
    if (err_) msg += "; " + err_.message();
    err_ = ipcErrorf(IpcErrorInvalid, "{}", msg);
  }
  const Error& err() const { return err_; }

 private:
  Error err_;
};

}  // namespace

Error Device::handlePostConfig(const aSecCfgType& temp_in) {
  // A batch with none of the nine keys must leave everything alone, the generator included.
  if (!temp_in.isSet) return Error();
  aSecCfgType temp = temp_in;

  // Held to the end, so holders of aSecMux_ see the record and generator change together. Type
  // values and tables are read without it and may be seen changing one by one.
  WriterLock l(aSecMux_);
  error_chain errs;
  constexpr int64_t max_seg = int64_t(MaxSegmentSize);
  constexpr int64_t init_size = int64_t(MessageInitiationSize);
  constexpr int64_t resp_size = int64_t(MessageResponseSize);

  // A rejected count sends no junk at all, so no earlier count can meet a
  // size range it was not checked against.
  if (temp.junkPacketCount < 0) {
    errs.add("JunkPacketCount should be non negative");
    aSecCfg_.junkPacketCount = 0;
  } else {
    aSecCfg_.junkPacketCount = temp.junkPacketCount;
  }

  // The size range applies as a pair. Every rejected range falls back to
  // [0, 1) (empty junk datagrams), so the generator never sees an empty,
  // inverted or negative range.
  if (temp.junkPacketCount > 0 && temp.junkPacketMaxSize == temp.junkPacketMinSize) {
    // The maximum is exclusive, so 40 and 40 would leave no size to draw; 41 yields exactly 40.
    // This has to precede the limit check: 65534 given twice becomes 65535 and is rejected.
    temp.junkPacketMaxSize++;
  }
  if (temp.junkPacketMaxSize >= max_seg) {
    errs.add("JunkPacketMaxSize: {}; should be smaller than maxSegmentSize: {}", temp.junkPacketMaxSize,
             max_seg);
    aSecCfg_.junkPacketMinSize = 0;
    aSecCfg_.junkPacketMaxSize = 1;
  } else if (temp.junkPacketMaxSize < temp.junkPacketMinSize) {
    errs.add("maxSize: {}; should be greater than minSize: {}", temp.junkPacketMaxSize,
             temp.junkPacketMinSize);
    aSecCfg_.junkPacketMinSize = 0;
    aSecCfg_.junkPacketMaxSize = 1;
  } else if (temp.junkPacketMinSize < 0) {
    // A negative maximum ends here or in the branch above: -3 with minimum 0 is inverted, -3 with
    // minimum -10 arrives here.
    errs.add("JunkPacketMinSize: {}; should be non negative", temp.junkPacketMinSize);
    aSecCfg_.junkPacketMinSize = 0;
    aSecCfg_.junkPacketMaxSize = 1;
  } else {
    aSecCfg_.junkPacketMinSize = temp.junkPacketMinSize;
    aSecCfg_.junkPacketMaxSize = temp.junkPacketMaxSize;
  }

  if (temp.initPacketJunkSize < 0) {
    // Unlike the junk range, a rejected prefix length leaves the previous aSecCfg_ value in force.
    errs.add("init header junkSize: {}; should be non negative", temp.initPacketJunkSize);
  } else if (temp.initPacketJunkSize + init_size < max_seg) {
    // Strictly below the limit: 65386 + 148 = 65534 passes, 65387 gives 65535 and fails.
    aSecCfg_.initPacketJunkSize = temp.initPacketJunkSize;
  } else {
    errs.add("init header size(148) + junkSize:{}; should be smaller than maxSegmentSize: {}",
             temp.initPacketJunkSize, max_seg);
  }

  if (temp.responsePacketJunkSize < 0) {
    errs.add("response header junkSize: {}; should be non negative", temp.responsePacketJunkSize);
  } else if (temp.responsePacketJunkSize + resp_size < max_seg) {
    aSecCfg_.responsePacketJunkSize = temp.responsePacketJunkSize;
  } else {
    errs.add("response header size(92) + junkSize:{}; should be smaller than maxSegmentSize: {}",
             temp.responsePacketJunkSize, max_seg);
  }

  struct header {
    uint32_t temp_value;
    uint32_t* field;
    std::atomic<uint32_t>* type;
    uint32_t default_type;
    const char* updating;
    const char* using_default;
  };
  const header headers[] = {
      {temp.initPacketMagicHeader, &aSecCfg_.initPacketMagicHeader, &MessageInitiationType,
       kDefaultMessageInitiationType, "UAPI: Updating init_packet_magic_header", "UAPI: Using default init type"},
      {temp.responsePacketMagicHeader, &aSecCfg_.responsePacketMagicHeader, &MessageResponseType,
       kDefaultMessageResponseType, "UAPI: Updating response_packet_magic_header",
       "UAPI: Using default response type"},
      {temp.underloadPacketMagicHeader, &aSecCfg_.underloadPacketMagicHeader, &MessageCookieReplyType,
       kDefaultMessageCookieReplyType, "UAPI: Updating underload_packet_magic_header",
       "UAPI: Using default underload type"},
      {temp.transportPacketMagicHeader, &aSecCfg_.transportPacketMagicHeader, &MessageTransportType,
       kDefaultMessageTransportType, "UAPI: Updating transport_packet_magic_header",
       "UAPI: Using default transport type"},
  };
  for (const header& h : headers) {
    // 1 to 4 are the default types and 0 is what a missing key leaves, so all of these select the
    // default: h1=3 still yields init type 1.
    if (h.temp_value > 4) {
      log_.Verbosef("{}", h.updating);
      *h.field = h.temp_value;
      h.type->store(h.temp_value, std::memory_order_relaxed);
    } else {
      log_.Verbosef("{}", h.using_default);
      h.type->store(h.default_type, std::memory_order_relaxed);
    }
  }

  // Custom values are above 4 and can't meet a default, so a clash takes two equal custom headers,
  // such as h1=5 and h4=5. It is reported, but the values stay installed.
  const uint32_t init_type = MessageInitiationType.load(std::memory_order_relaxed);
  const uint32_t resp_type = MessageResponseType.load(std::memory_order_relaxed);
  const uint32_t cookie_type = MessageCookieReplyType.load(std::memory_order_relaxed);
  const uint32_t transport_type = MessageTransportType.load(std::memory_order_relaxed);
  if (init_type == resp_type || init_type == cookie_type || init_type == transport_type ||
      resp_type == cookie_type || resp_type == transport_type || cookie_type == transport_type) {
    errs.add("magic headers should differ; got: init:{}; recv:{}; unde:{}; tran:{}", init_type, resp_type,
             cookie_type, transport_type);
  }

  // Taken from aSecCfg_, not temp, so a rejected prefix doesn't count towards the sizes.
  const int64_t new_init_size = init_size + aSecCfg_.initPacketJunkSize;
  const int64_t new_response_size = resp_size + aSecCfg_.responsePacketJunkSize;
  // One length can stand for only one type, so 148 + 0 against 92 + 56 is an error and the
  // previous snapshot stays.
  if (new_init_size == new_response_size) {
    errs.add("new init size:{}; and new response size:{}; should differ", new_init_size, new_response_size);
  } else {
    auto tables = std::make_shared<ASecTables>();
    // The four length keys are distinct here, but type keys can clash: with h1 and h2 both 100,
    // the response's prefix length replaces the init's under key 100.
    tables->packetSizeToMsgType.Put(new_init_size, init_type);
    tables->packetSizeToMsgType.Put(new_response_size, resp_type);
    tables->packetSizeToMsgType.Put(int64_t(MessageCookieReplySize), cookie_type);
    tables->packetSizeToMsgType.Put(int64_t(MessageTransportSize), transport_type);
    tables->msgTypeToJunkSize.Put(init_type, aSecCfg_.initPacketJunkSize);
    tables->msgTypeToJunkSize.Put(resp_type, aSecCfg_.responsePacketJunkSize);
    tables->msgTypeToJunkSize.Put(cookie_type, 0);
    tables->msgTypeToJunkSize.Put(transport_type, 0);
    StoreASecTables(std::move(tables));
  }

  // Judged by what was asked for, not what was accepted: jc=-1 is rejected yet turns this on,
  // while h1=3 alone leaves it off.
  const bool on = temp.junkPacketCount != 0 || temp.junkPacketMinSize != 0 || temp.junkPacketMaxSize != 0 ||
                  temp.initPacketJunkSize != 0 || temp.responsePacketJunkSize != 0 ||
                  temp.initPacketMagicHeader > 4 || temp.responsePacketMagicHeader > 4 ||
                  temp.underloadPacketMagicHeader > 4 || temp.transportPacketMagicHeader > 4;
  isASecOn_.store(on, std::memory_order_relaxed);

  // Inside Device the plain name junkCreator finds the member, so the class needs its full name
  // here; before :: in the next line, lookup considers no variables.
  std::unique_ptr<::tervane::device::junkCreator> jc;
  Error seed_err = junkCreator::NewJunkCreator(&aSecCfg_, &jc);
  // A failed reseed keeps no generator from the old seed either.
  junkCreator = std::move(jc);

  // Settings errors win over a seed error. The new state is already installed by now, so an error
  // doesn't mean the old settings are back.
  if (errs.err()) return errs.err();
  if (seed_err) return IpcWrapf(IpcErrorInvalid, seed_err, "{}", seed_err.message());
  return Error();
}

}  // namespace tervane::device
