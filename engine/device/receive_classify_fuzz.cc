// Fuzzes the classification of received datagrams: the first bytes choose
// the settings (obfuscation on or off, type words, prefix lengths), the rest
// is the datagram. Checks that whatever is kept lies inside the datagram and
// has the size its kind requires.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/device/receive_classify.h"
#include "engine/noise/constants.h"

using namespace tervane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  ClassifyParams p;
  p.a_sec_on = data[0] & 1;
  p.transport_type = data[1] % 8;
  p.initiation_type = data[2] % 8;
  p.response_type = data[3] % 8;
  p.cookie_reply_type = data[4] % 8;
  ASecTables tables;
  // Two entries of the size table, with prefix lengths that may not fit.
  tables.packetSizeToMsgType.Put(int64_t(MessageInitiationSize + data[5] % 64), p.initiation_type);
  tables.msgTypeToJunkSize.Put(p.initiation_type, int64_t(data[5] % 64));
  tables.packetSizeToMsgType.Put(int64_t(MessageResponseSize + data[6] % 64), p.response_type);
  tables.msgTypeToJunkSize.Put(p.response_type, int64_t(data[6] % 64) - int64_t(data[7] % 4));
  p.tables = &tables;

  std::vector<uint8_t> d(data + 8, data + size);
  Classified c = ClassifyDatagram(d, p);
  if (c.kind == DatagramKind::kDrop) {
    if (!c.msg.empty()) abort();
    return 0;
  }
  if (c.msg.data() < d.data() || c.msg.data() + c.msg.size() != d.data() + d.size()) abort();
  if (c.kind == DatagramKind::kTransport && c.msg.size() < MessageTransportSize) abort();
  if (c.kind == DatagramKind::kHandshake && c.msg.size() != MessageInitiationSize &&
      c.msg.size() != MessageResponseSize && c.msg.size() != MessageCookieReplySize) {
    abort();
  }
  return 0;
}
