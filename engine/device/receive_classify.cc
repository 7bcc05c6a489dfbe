/*
 * Sorts a datagram by its little-endian type word, read at the start or after a prefix whose
 * length is looked up from the total size. That word picks the size rule, a minimum for transport
 * and an exact size for handshake messages. The result stays kDrop until the rule holds, and msg
 * views the caller's buffer.
 */
#include "engine/device/receive_classify.h"

#include "engine/noise/constants.h"
#include "engine/noise/noise_types.h"

namespace tervane::device {

namespace {

// Does no bounds check, so callers must ensure at + 4 <= d.size().
uint32_t TypeAt(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

}  // namespace

Classified ClassifyDatagram(std::span<uint8_t> d, const ClassifyParams& p) {
  Classified out;
  const size_t n = d.size();
  if (n < MinMessageSize) return out;

  size_t junk = 0;
  if (!p.a_sec_on || p.tables == nullptr) {
    out.msgType = TypeAt(d, 0);
  } else {
    uint32_t assumed;
    int64_t j = 0;
    if (p.tables->packetSizeToMsgType.Get(int64_t(n), &assumed)) {
      p.tables->msgTypeToJunkSize.Get(assumed, &j);
      out.assumed = true;
      out.assumed_type = assumed;
      out.junk_size = j;
      // A prefix length that leaves no type word cannot line up.
      out.msgType = (j >= 0 && size_t(j) + 4 <= n) ? TypeAt(d, size_t(j)) : ~assumed;
      // ~assumed never equals assumed, so a prefix that does not fit takes the else branch.
      if (out.msgType == assumed) {
        junk = size_t(j);
      } else {
        out.note = ClassifyNote::kLinedUpOther;
        // junk stays 0, so a transport message that happens to have a listed size is kept whole.
        out.msgType = TypeAt(d, 0);
      }
    } else {
      out.msgType = TypeAt(d, 0);
      // With an unlisted size only transport passes, even if the word names a handshake type.
      if (out.msgType != p.transport_type) {
        out.note = ClassifyNote::kASecUnknownType;
        return out;
      }
    }
  }
  const std::span<uint8_t> msg = d.subspan(junk);

  if (out.msgType == p.transport_type) {
    if (msg.size() < MessageTransportSize) return out;
    out.kind = DatagramKind::kTransport;
    out.msg = msg;
    return out;
  }
  size_t want;
  if (out.msgType == p.initiation_type) {
    want = MessageInitiationSize;
  } else if (out.msgType == p.response_type) {
    want = MessageResponseSize;
  } else if (out.msgType == p.cookie_reply_type) {
    want = MessageCookieReplySize;
  } else {
    out.note = ClassifyNote::kUnknownType;
    return out;
  }
  // Measured after the prefix: 158 bytes less a 10-byte prefix leave a 148-byte initiation, but
  // read from offset 0 they are dropped.
  if (msg.size() != want) return out;
  out.kind = DatagramKind::kHandshake;
  out.msg = msg;
  return out;
}

}  // namespace tervane::device
