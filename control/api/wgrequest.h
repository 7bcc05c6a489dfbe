// WGRequest: the body of an apply request, its strict JSON decoding, its
// log text and the engine configuration text built from it. Pure functions,
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane::api {

struct InterfaceConfig {
  std::string InterfaceName;
  std::string ListenPort;
  std::string PrivateKey;
  std::string Addresses;
  std::string DNS;
  bool IsTCP = false;
  bool IsServer = false;
  bool IsGlobal = false;
};

struct PeerConfig {
  std::string PublicKey;
  std::string PresharedKey;
  std::string PersistentKeepalive;
  std::string AllowedIP;
  std::string Endpoint;
};

struct WGRequest {
  InterfaceConfig Interface;
  PeerConfig Peer;
};

// DecodeWGRequest fills `out` from a JSON object. Member names match in any
// case; unknown members are ignored; null leaves a field as it is; a value
// of the wrong JSON type (a number for "listen_port") is an error, as is
// anything that is not one JSON value.
Error DecodeWGRequest(std::string_view body, WGRequest& out);

// FormatForLog renders the request with field names,
// "{Interface:{InterfaceName:wg0 ListenPort:51820 PrivateKey: ...} Peer:{...}}",
// with both secrets printed empty.
std::string FormatForLog(const WGRequest& req);

// BuildConfigText gives the configuration-protocol text of an apply, with
// the fixed obfuscation values. A value that holds a line break would add
// lines of its own to the text, so it is refused with an error naming the
// member.
Error BuildConfigText(const WGRequest& req, std::string& out);

// IsPlainIPv4 reports whether `addr` is one dotted-decimal IPv4 address.
bool IsPlainIPv4(std::string_view addr);

// StatusJSON turns configuration-protocol get output into the status JSON:
// one flat object of strings, keys sorted, two-space indent, the last value
// of a repeated key, never the preshared key.
std::string StatusJSON(std::string_view ipc_get);

}  // namespace tervane::api
