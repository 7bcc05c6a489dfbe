// ClassifyDatagram decides what a received datagram is (a transport message,
// a handshake-class message, or nothing to keep) and where its message
// starts once a random prefix is removed. It reads only its arguments: the
// receive tasks call it per datagram, and a fuzzer calls it on any bytes.
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/device/asec.h"

namespace tervane::device {

// The settings a classification depends on; the receive task fills them once
// per batch while it holds the obfuscation settings still.
struct ClassifyParams {
  bool a_sec_on = false;
  const ASecTables* tables = nullptr;  // required when a_sec_on
  uint32_t transport_type = 4;
  uint32_t initiation_type = 1;
  uint32_t response_type = 2;
  uint32_t cookie_reply_type = 3;
};

enum class DatagramKind {
  kDrop,       // nothing to keep; `note` says why when it is worth a log line
  kTransport,  // msg is a transport message (at least MessageTransportSize)
  kHandshake,  // msg is an initiation, response or cookie reply of its exact size
};

// Why a datagram was dropped or how it lined up, for the verbose log.
enum class ClassifyNote {
  kNone,
  kUnknownType,      // obfuscation off, or a size in a table: type word unknown
  kASecUnknownType,  // obfuscation on, a size in no table, not transport
  kLinedUpOther,     // a size in a table, but the prefix does not hold its type
};

struct Classified {
  DatagramKind kind = DatagramKind::kDrop;
  ClassifyNote note = ClassifyNote::kNone;
  uint32_t msgType = 0;
  // Obfuscation on and the size found in a table: the type assumed for it
  // and the prefix length it implies (for the log).
  bool assumed = false;
  uint32_t assumed_type = 0;
  int64_t junk_size = 0;
  std::span<uint8_t> msg;  // the message, prefix removed (empty on kDrop)
};

Classified ClassifyDatagram(std::span<uint8_t> datagram, const ClassifyParams& p);

}  // namespace tervane::device
