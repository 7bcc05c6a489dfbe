// WGRequest: the body of an apply request, its strict JSON decoding, the
// check of every value an apply uses, its log text and the engine
// configuration text built from it. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
  // Whether the body had "interface" and "peer" as objects.
  bool has_interface = false;
  bool has_peer = false;
};

// Bounds of a body: an apply is two levels deep with a dozen members, so
// anything far beyond is refused while it is read, whatever its size.
inline constexpr int kMaxJsonDepth = 5;
inline constexpr size_t kMaxJsonMembers = 32;  // per object or array

// DecodeWGRequest fills `out` from a JSON object in one pass over the body
// (no document tree is built). Member names match in any case, the last
// match wins; unknown members are ignored; null leaves a field as it is; a
// value of the wrong JSON type (a number for "listen_port") is an error, as
// is anything that is not one JSON value, or that nests deeper or holds
// more members than the bounds above.
Error DecodeWGRequest(std::string_view body, WGRequest& out);

// What checking a request needs beyond the request.
struct CheckContext {
  // A private key is saved, so an empty "private_key" means "keep it".
  bool private_key_saved = false;
};

// CheckWGRequest checks every value the apply uses, without touching the
// network: an error reads "<member>: <reason>" and names the first member
// that is wrong. A host name in "endpoint" is only checked for its form;
// ResolveEndpoint finds whether it resolves.
Error CheckWGRequest(const WGRequest& req, const CheckContext& ctx);

// KeyIsValid: 32 bytes, not all zero, in padded standard Base64 as the
// engine writes it.
bool KeyIsValid(std::string_view b64);

// SplitAllowedIPs gives the prefixes of "allowed_ip" (comma-separated,
// spaces around them ignored).
std::vector<std::string> SplitAllowedIPs(std::string_view value);

// The keepalive as the engine takes it: "" (off) becomes "0".
std::string KeepaliveSeconds(std::string_view value);

// FormatForLog renders the request with field names,
// "{Interface:{InterfaceName:wg0 ListenPort:51820 PrivateKey: ...} Peer:{...}}",
// with both secrets printed empty.
std::string FormatForLog(const WGRequest& req);

// ConfigOptions: what the configuration text needs beyond the request.
struct ConfigOptions {
  // A peer the apply takes out first (the console's previous peer, when
  // the request names another one); "" for none.
  std::string remove_peer;
};

// BuildConfigText gives the configuration-protocol text of an apply, with
// the fixed obfuscation values. The request must have passed
// CheckWGRequest; as a second guard a value that holds a line break (which
// would add lines of its own) is refused with an error naming the member.
Error BuildConfigText(const WGRequest& req, std::string& out, const ConfigOptions& opts = {});

// IsPlainIPv4 reports whether `addr` is one dotted-decimal IPv4 address.
bool IsPlainIPv4(std::string_view addr);

// StatusJSON turns configuration-protocol get output into the status JSON:
// one flat object of strings, keys sorted, two-space indent, never the
// preshared key. The device's lines come first; of the peers, the one
// whose public key is `peer_key` is reported, or when that is empty the
// last one. A key repeated within what is reported keeps its last value.
std::string StatusJSON(std::string_view ipc_get, std::string_view peer_key = {});

}  // namespace tervane::api
