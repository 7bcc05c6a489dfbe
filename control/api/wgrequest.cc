/*
 * Decodes the JSON body of an apply request, checks its values, and renders it as log text or as
 * engine configuration text; it also turns the engine's status text into JSON. Decoding is driven
 * by parser events: a key selects a destination, and the value that follows is stored there or
 * refused. Decoding settles only JSON types and bounds, so CheckWGRequest must pass before
 * BuildConfigText is used. BuildConfigText itself guards only against line breaks.
 */
#include "control/api/wgrequest.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <map>
#include <span>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hostport.h"
#include "base/key_text.h"
#include "base/text_codec.h"

namespace tervane::api {

namespace {

using Json = nlohmann::json;

// One known member and where its value goes. Exactly one of `str` and `flag` is set in the tables
// below, and that choice also decides which JSON type is accepted.
struct Field {
  const char* name;
  std::string* str = nullptr;
  bool* flag = nullptr;
};

// RequestReader: the parser's events turned straight into a WGRequest.
// Decoding into fields as the members arrive keeps the work linear in the
// body (a document tree that keeps member order looks every new member up
// among the earlier ones), and the bounds stop a hostile body at its first
// member beyond them.
class RequestReader {
 public:
  // The tables hold pointers into `out`, so it must outlive the reader. Nothing is reset here: a
  // member absent from the body leaves its field as the caller had it.
  explicit RequestReader(WGRequest& out)
      : out_(out),
        interface_fields_{{{"interface_name", &out.Interface.InterfaceName},
                           {"listen_port", &out.Interface.ListenPort},
                           {"private_key", &out.Interface.PrivateKey},
                           {"addresses", &out.Interface.Addresses},
                           {"dns", &out.Interface.DNS},
                           {"is_tcp", nullptr, &out.Interface.IsTCP},
                           {"is_server", nullptr, &out.Interface.IsServer},
                           {"is_global", nullptr, &out.Interface.IsGlobal}}},
        peer_fields_{{{"public_key", &out.Peer.PublicKey},
                      {"preshared_key", &out.Peer.PresharedKey},
                      {"persistent_keepalive", &out.Peer.PersistentKeepalive},
                      {"allowed_ip", &out.Peer.AllowedIP},
                      {"endpoint", &out.Peer.Endpoint}}} {}

  const std::string& error() const { return error_; }

  // The parser's interface (nlohmann::json_sax).
  bool null() { return Scalar("null", nullptr, nullptr); }
  bool boolean(bool v) { return Scalar("bool", nullptr, &v); }
  bool number_integer(Json::number_integer_t) { return Scalar("number", nullptr, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar("number", nullptr, nullptr); }
  bool number_float(Json::number_float_t, const std::string&) { return Scalar("number", nullptr, nullptr); }
  bool string(std::string& v) { return Scalar("string", &v, nullptr); }
  bool binary(Json::binary_t&) { return Fail("invalid JSON"); }
  bool start_object(size_t) { return Open(Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Kind::kArray); }
  bool end_array() { return Close(); }
  // Chooses the destination for the next value. Repeated names count towards the bound as well, so
  // the 33rd key of an object fails even if all are the same.
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (++f.members > kMaxJsonMembers) {
      return Fail(fmt::format("invalid JSON: more than {} members in one object", kMaxJsonMembers));
    }
    // Cleared first, so the value of an unknown name is not stored in the field chosen by the
    // previous key.
    pending_ = nullptr;
    pending_role_ = Role::kSkip;
    if (f.role == Role::kTop) {
      if (EqualFold(k, "interface")) pending_role_ = Role::kInterface;
      if (EqualFold(k, "peer")) pending_role_ = Role::kPeer;
    } else if (f.role == Role::kInterface || f.role == Role::kPeer) {
      std::span<const Field> fields = interface_fields_;
      if (f.role == Role::kPeer) fields = peer_fields_;
      for (const Field& field : fields) {
        if (EqualFold(k, field.name)) pending_ = &field;
      }
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) error_ = "invalid JSON";
    return false;
  }

 private:
  enum class Kind { kObject, kArray };
  // What an object is: the body, one of its two parts, or something the
  // request does not use.
  enum class Role { kTop, kInterface, kPeer, kSkip };
  // One open object or array. `members` counts keys in an object and elements in an array.
  struct Frame {
    Kind kind;
    Role role;
    size_t members = 0;
  };

  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Counts an array element; true when the value goes nowhere.
  bool CountElement() {
    // Members of an object were already counted by key(), so only array elements are counted here.
    // True just means that parsing goes on.
    if (stack_.empty() || stack_.back().kind != Kind::kArray) return true;
    if (++stack_.back().members > kMaxJsonMembers) {
      return Fail(fmt::format("invalid JSON: more than {} members in one array", kMaxJsonMembers));
    }
    return true;
  }

  // The role of a value that starts now: kSkip for values that go nowhere.
  Role ValueRole() const {
    if (stack_.empty()) return Role::kTop;
    const Frame& f = stack_.back();
    // Only members of the body itself can be a part: an "interface" nested inside "peer" gets
    // kSkip and never reaches the interface fields.
    if (f.kind == Kind::kObject && f.role == Role::kTop) return pending_role_;
    return Role::kSkip;
  }

  // Handles every value that is not an object or array. Null and numbers both arrive with two null
  // pointers, so only `type` tells them apart.
  bool Scalar(const char* type, std::string* s, bool* b) {
    if (!CountElement()) return false;
    if (stack_.empty()) {
      // The whole body is one plain value: only null is a request (an empty one).
      if (std::string_view(type) == "null") return true;
      return Fail("invalid JSON");
    }
    const Frame& f = stack_.back();
    // Elements of an array are dropped. Such an array can only sit under an unknown member, since
    // Open refuses one for a known field.
    if (f.kind != Kind::kObject) return true;
    if (f.role == Role::kTop) {
      // "interface" or "peer" must be objects; null leaves them unset.
      if (pending_role_ != Role::kSkip && s == nullptr && b == nullptr && std::string_view(type) == "null") {
        return true;
      }
      if (pending_role_ == Role::kSkip) return true;
      return Fail(fmt::format("{}: want an object", pending_role_ == Role::kInterface ? "interface" : "peer"));
    }
    // `pending_` is null for unknown names and inside skipped objects, so their values are ignored
    // whatever their type.
    if (pending_ == nullptr || std::string_view(type) == "null") return true;
    if (pending_->str != nullptr && s != nullptr) {
      *pending_->str = std::move(*s);
      return true;
    }
    if (pending_->flag != nullptr && b != nullptr) {
      *pending_->flag = *b;
      return true;
    }
    // Reached when the value's type does not fit the field: the number 51820 for "listen_port"
    // gives "listen_port: want a string".
    return WrongType();
  }

  // A known member with a value of the wrong kind: named, as any other
  // refused field is (the JSON itself is valid).
  bool WrongType() {
    return Fail(fmt::format("{}: want {}", pending_->name, pending_->str != nullptr ? "a string" : "true or false"));
  }

  bool Open(Kind kind) {
    if (!CountElement()) return false;
    // The stack holds the containers still open, so five may be open at once and a sixth is
    // refused before it is pushed.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      return Fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
    }
    // Must be read before the push and the reset below, as it depends on the enclosing frame and
    // on the role the last key set.
    Role role = ValueRole();
    if (!stack_.empty() && stack_.back().kind == Kind::kObject && stack_.back().role != Role::kTop &&
        pending_ != nullptr) {
      return WrongType();  // an object or array for a string or bool field
    }
    if (role == Role::kTop && kind != Kind::kObject) return Fail("invalid JSON");
    if (role != Role::kSkip && kind != Kind::kObject) {
      return Fail(fmt::format("{}: want an object", role == Role::kInterface ? "interface" : "peer"));
    }
    // Set on opening, so an empty object counts as present. A null part never gets here and is
    // later reported as missing by CheckWGRequest.
    if (role == Role::kInterface) out_.has_interface = true;
    if (role == Role::kPeer) out_.has_peer = true;
    stack_.push_back({kind, role});
    pending_ = nullptr;
    pending_role_ = Role::kSkip;
    return true;
  }

  bool Close() {
    // The enclosing object's next value needs a new key first, so the selection is cleared rather
    // than restored.
    stack_.pop_back();
    pending_ = nullptr;
    pending_role_ = Role::kSkip;
    return true;
  }

  WGRequest& out_;
  const std::array<Field, 8> interface_fields_;
  const std::array<Field, 5> peer_fields_;
  std::vector<Frame> stack_;
  // Points into one of the two tables above.
  const Field* pending_ = nullptr;     // the field the next value goes to
  Role pending_role_ = Role::kSkip;    // in the body: the part the next value is
  std::string error_;
};

const char* Bool(bool b) { return b ? "true" : "false"; }

bool AllDigits(std::string_view s) {
  // Without this an empty text would pass and be read as the number 0.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number without sign or spaces, at most `max`.
bool ParseDecimal(std::string_view s, unsigned max, unsigned* out) {
  // Five digits are enough for 65535 and keep the sum below from overflowing. Leading zeros count
  // as digits: "00080" is 80, but "000080" is refused.
  if (!AllDigits(s) || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > max) return false;
  *out = v;
  return true;
}

bool IsPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  unsigned bits = 0;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return ParseDecimal(text.substr(slash + 1), 32, &bits);
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) return ParseDecimal(text.substr(slash + 1), 128, &bits);
  return false;
}

// A host name as DNS writes it: labels of letters, digits and hyphens.
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  // Length of the current label. A dot with no label before it fails, so "a..b" and ".a" are
  // refused, while one trailing dot passes. Underscores are accepted too.
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return true;
}

Error FieldError(const char* member, std::string_view reason) { return Errorf("{}: {}", member, reason); }

}  // namespace

// Fields are written as they are read, so after an error `out` may be partly filled. Pass a fresh
// WGRequest and use it only on success.
Error DecodeWGRequest(std::string_view body, WGRequest& out) {
  RequestReader reader(out);
  bool ok = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok) return Error::New(reader.error().empty() ? "invalid JSON" : reader.error());
  return Error();
}

bool KeyIsValid(std::string_view b64) {
  // 32 bytes are ten groups of three plus two bytes, which gives 43 characters and one "=".
  if (b64.size() != 44 || b64[43] != '=') return false;
  // `again` takes the key encoded anew. The 43 characters carry 258 bits for 256 bits of key, so
  // several last characters could stand for the same bytes; comparing the texts leaves one.
  std::string hex, again;
  if (base64ToHex(b64, &hex) || hex.size() != 64) return false;
  // Only the one spelling the engine reports back counts, so that a key can
  // be found again by its text.
  if (hexToBase64(hex, &again) || again != b64) return false;
  return hex.find_first_not_of('0') != std::string::npos;
}

// Keeps empty items instead of dropping them: "" gives one empty item and "a, b," gives "a", "b"
// and "". IsPrefix then refuses them, so a stray comma is reported. Only spaces are trimmed, not
// tabs.
std::vector<std::string> SplitAllowedIPs(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    size_t b = item.find_first_not_of(' ');
    size_t e = item.find_last_not_of(' ');
    out.emplace_back(b == std::string_view::npos ? std::string_view() : item.substr(b, e - b + 1));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::string KeepaliveSeconds(std::string_view value) { return value.empty() ? "0" : std::string(value); }

// Stops at the first wrong value, so the order of the checks decides which member the user sees
// named. The interface name, DNS and the flags are not checked.
Error CheckWGRequest(const WGRequest& r, const CheckContext& ctx) {
  if (!r.has_interface) return FieldError("interface", "missing: want an object with the interface's settings");
  if (!r.has_peer) return FieldError("peer", "missing: want an object with the peer's settings");
  const InterfaceConfig& i = r.Interface;
  const PeerConfig& p = r.Peer;
  if (i.PrivateKey.empty()) {
    // With a saved key an empty one passes here, but BuildConfigText writes the field as it
    // stands, so the caller has to put the saved key in before that.
    if (!ctx.private_key_saved) return FieldError("private_key", "missing (no key is saved)");
  } else if (!KeyIsValid(i.PrivateKey)) {
    return FieldError("private_key", "want 32 bytes in Base64 (44 characters), not all zero");
  }
  unsigned n = 0;
  // ParseDecimal has only an upper limit, so port 0 is excluded separately. For the keepalive
  // below, 0 is valid.
  if (!ParseDecimal(i.ListenPort, 65535, &n) || n == 0) return FieldError("listen_port", "want a port 1-65535");
  if (!IsPlainIPv4(i.Addresses)) {
    return FieldError("addresses", "want one IPv4 address without prefix, such as 10.99.0.6");
  }
  if (!KeyIsValid(p.PublicKey)) {
    return FieldError("public_key", "want 32 bytes in Base64 (44 characters), not all zero");
  }
  if (!p.PresharedKey.empty() && !KeyIsValid(p.PresharedKey)) {
    return FieldError("preshared_key", "want 32 bytes in Base64 (44 characters), or empty for none");
  }
  if (!p.PersistentKeepalive.empty() && !ParseDecimal(p.PersistentKeepalive, 65535, &n)) {
    return FieldError("persistent_keepalive", "want seconds 0-65535, or empty for off");
  }
  // An empty "allowed_ip" still yields one empty item and is therefore refused.
  for (const std::string& prefix : SplitAllowedIPs(p.AllowedIP)) {
    if (!IsPrefix(prefix)) {
      return FieldError("allowed_ip", fmt::format("{} is not a prefix such as 0.0.0.0/0", Quote(prefix)));
    }
  }
  HostPort hp;
  if (SplitHostPort(p.Endpoint, &hp) || hp.host.empty()) {
    return FieldError("endpoint", "want host:port, such as 203.0.113.5:51820");
  }
  if (!ParseDecimal(hp.port, 65535, &n) || n == 0) {
    return FieldError("endpoint", fmt::format("port {} is not a port 1-65535", hp.port));
  }
  in_addr a4;
  in6_addr a6;
  // Tried in turn as IPv4, IPv6 and then a name; being one of them is enough.
  if (inet_pton(AF_INET, hp.host.c_str(), &a4) != 1 && inet_pton(AF_INET6, hp.host.c_str(), &a6) != 1 &&
      !IsHostName(hp.host)) {
    return FieldError("endpoint", fmt::format("{} is neither an IP address nor a host name", Quote(hp.host)));
  }
  return Error();
}

std::string FormatForLog(const WGRequest& r) {
  const InterfaceConfig& i = r.Interface;
  const PeerConfig& p = r.Peer;
  // Doubled braces print as single ones. The two secrets have a label but no placeholder, so their
  // values are never passed to the formatter.
  return fmt::format(
      "{{Interface:{{InterfaceName:{} ListenPort:{} PrivateKey: Addresses:{} DNS:{} IsTCP:{} IsServer:{} "
      "IsGlobal:{}}} Peer:{{PublicKey:{} PresharedKey: PersistentKeepalive:{} AllowedIP:{} Endpoint:{}}}}}",
      i.InterfaceName, i.ListenPort, i.Addresses, i.DNS, Bool(i.IsTCP), Bool(i.IsServer), Bool(i.IsGlobal),
      p.PublicKey, p.PersistentKeepalive, p.AllowedIP, p.Endpoint);
}

// Runs its guards before it assigns `out`, so an error leaves `out` unchanged.
Error BuildConfigText(const WGRequest& r, std::string& out, const ConfigOptions& opts) {
  // The request values that are printed into the text below. A field newly added to that text
  // belongs in this list too, because a value with a line break could otherwise add a setting.
  const std::pair<const char*, const std::string*> values[] = {
      {"private_key", &r.Interface.PrivateKey}, {"listen_port", &r.Interface.ListenPort},
      {"public_key", &r.Peer.PublicKey},        {"preshared_key", &r.Peer.PresharedKey},
      {"allowed_ip", &r.Peer.AllowedIP},        {"endpoint", &r.Peer.Endpoint},
      {"persistent_keepalive", &r.Peer.PersistentKeepalive},
  };
  for (const auto& [name, value] : values) {
    if (value->find_first_of("\r\n") != std::string::npos) {
      return Errorf("invalid value of \"{}\": contains a line break", name);
    }
  }
  // This key comes from the options rather than the request, so the list above does not cover it.
  if (opts.remove_peer.find_first_of("\r\n") != std::string::npos) {
    return Error::New("invalid peer to remove: contains a line break");
  }
  std::string allowed;
  for (const std::string& prefix : SplitAllowedIPs(r.Peer.AllowedIP)) allowed += "allowed_ip=" + prefix + "\n";
  // The console keeps one peer: the one it configured before goes in the
  // same set operation that adds its successor.
  std::string remove;
  // When the request names the same peer again, there is nothing to take out and the peer is
  // simply configured anew.
  if (!opts.remove_peer.empty() && opts.remove_peer != r.Peer.PublicKey) {
    remove = "public_key=" + opts.remove_peer + "\nremove=true\n";
  }
  // Order matters in this protocol: device settings come first, and lines after a public_key
  // belong to that peer. The removal therefore stands complete before the new peer's own
  // public_key line.
  out = fmt::format(
      "private_key={}\nlisten_port={}\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\ns1=11\ns2=22\n"
      "h1=33\nh2=44\nh3=55\nh4=66\n{}public_key={}\npreshared_key={}\n{}endpoint={}\n"
      "persistent_keepalive_interval={}\n",
      r.Interface.PrivateKey, r.Interface.ListenPort, remove, r.Peer.PublicKey, r.Peer.PresharedKey, allowed,
      r.Peer.Endpoint, KeepaliveSeconds(r.Peer.PersistentKeepalive));
  return Error();
}

bool IsPlainIPv4(std::string_view addr) {
  std::string a(addr);
  in_addr out;
  return inet_pton(AF_INET, a.c_str(), &out) == 1;
}

// Sorts the lines into device and peer sections, lays the chosen peer over the device's values and
// prints the result. If `peer_key` matches no peer, only the device's values are shown.
std::string StatusJSON(std::string_view text, std::string_view peer_key) {
  // The device's lines, then one map per peer section.
  std::map<std::string, std::string> device;
  std::vector<std::map<std::string, std::string>> peers;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
      // Splits at the first "=" only, so the padding "=" at the end of a Base64 key stays in the
      // value. A line without "=" becomes a key with an empty value.
      size_t eq = line.find('=');
      std::string key(line.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
      // Starts a new section, and the lines that follow go to it. This line is stored there as
      // well, so the at("public_key") lookup below finds it in each section.
      if (key == "public_key") peers.emplace_back();
      // The status is shown in a browser page and readable by every local
      // user: it never carries the secrets, neither the preshared key nor
      // the interface's private key.
      if (key != "preshared_key" && key != "private_key") {
        (peers.empty() ? device : peers.back())[key] = std::move(value);
      }
    }
    // Tested after the line is handled, so a last line without a line break still counts.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::map<std::string, std::string> kv = std::move(device);
  const std::map<std::string, std::string>* shown = nullptr;
  if (peer_key.empty()) {
    if (!peers.empty()) shown = &peers.back();
  } else {
    for (const auto& p : peers) {
      if (p.at("public_key") == peer_key) shown = &p;
    }
  }
  if (shown != nullptr) {
    // Where device and peer share a name, the peer's value wins.
    for (const auto& [k, v] : *shown) kv[k] = v;
  }
  nlohmann::json obj = nlohmann::json::object();
  for (auto& [k, v] : kv) obj[k] = std::move(v);
  std::string raw = obj.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Same escaping of HTML-special characters as browsers' JSON consumers
  // expect from this service; they can only occur inside strings here.
  std::string out;
  out.reserve(raw.size());
  // Works on the finished text, so a JSON reader still gets the original characters back: "<" is
  // sent as an escape and decoded to "<".
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tervane::api
