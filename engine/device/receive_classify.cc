#include "engine/device/receive_classify.h"

#include "engine/noise/constants.h"
#include "engine/noise/noise_types.h"

namespace tervane::device {

namespace {

uint32_t typeAt(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

}  // namespace

Classified ClassifyDatagram(std::span<uint8_t> d, const ClassifyParams& p) {
  Classified out;
  const size_t n = d.size();
  if (n < MinMessageSize) return out;

  size_t junk = 0;
  if (!p.aSecOn || p.tables == nullptr) {
    out.msgType = typeAt(d, 0);
  } else {
    uint32_t assumed;
    int64_t j = 0;
    if (p.tables->packetSizeToMsgType.Get(int64_t(n), &assumed)) {
      p.tables->msgTypeToJunkSize.Get(assumed, &j);
      out.assumed = true;
      out.assumedType = assumed;
      out.junkSize = j;
      // A prefix length that leaves no type word cannot line up.
      out.msgType = (j >= 0 && size_t(j) + 4 <= n) ? typeAt(d, size_t(j)) : ~assumed;
      if (out.msgType == assumed) {
        junk = size_t(j);
      } else {
        out.note = ClassifyNote::kLinedUpOther;
        out.msgType = typeAt(d, 0);
      }
    } else {
      out.msgType = typeAt(d, 0);
      if (out.msgType != p.transportType) {
        out.note = ClassifyNote::kASecUnknownType;
        return out;
      }
    }
  }
  const std::span<uint8_t> msg = d.subspan(junk);

  if (out.msgType == p.transportType) {
    if (msg.size() < MessageTransportSize) return out;
    out.kind = DatagramKind::kTransport;
    out.msg = msg;
    return out;
  }
  size_t want;
  if (out.msgType == p.initiationType) {
    want = MessageInitiationSize;
  } else if (out.msgType == p.responseType) {
    want = MessageResponseSize;
  } else if (out.msgType == p.cookieReplyType) {
    want = MessageCookieReplySize;
  } else {
    out.note = ClassifyNote::kUnknownType;
    return out;
  }
  if (msg.size() != want) return out;
  out.kind = DatagramKind::kHandshake;
  out.msg = msg;
  return out;
}

}  // namespace tervane::device
