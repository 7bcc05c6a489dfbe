#include "control/api/wgrequest.h"

#include <arpa/inet.h>

#include <map>
#include <nlohmann/json.hpp>

namespace tervane::api {

namespace {

using Json = nlohmann::ordered_json;

// Deeper documents are refused before parsing, so hostile input cannot make
// the parser or the value's destructor run out of stack.
constexpr int kMaxDepth = 10000;

bool WithinDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

struct Field {
  const char* name;
  std::string* str = nullptr;
  bool* flag = nullptr;
};

// Decodes one object's members into `fields`; members of other names are
// ignored, null leaves a field as it is.
Error DecodeFields(const Json& obj, const char* type, std::initializer_list<Field> fields) {
  if (obj.is_null()) return Error();
  if (!obj.is_object()) return Errorf("json: cannot unmarshal {} into value of type {}", TypeName(obj), type);
  for (const auto& [key, value] : obj.items()) {
    for (const Field& f : fields) {
      if (!EqualFold(key, f.name)) continue;
      if (value.is_null()) break;
      if (f.str != nullptr && value.is_string()) {
        *f.str = value.get<std::string>();
      } else if (f.flag != nullptr && value.is_boolean()) {
        *f.flag = value.get<bool>();
      } else {
        return Errorf("json: cannot unmarshal {} into field {}.{} of type {}", TypeName(value), type, f.name,
                      f.str != nullptr ? "string" : "bool");
      }
      break;
    }
  }
  return Error();
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Error DecodeWGRequest(std::string_view body, WGRequest& out) {
  if (!WithinDepth(body)) return Error::New("exceeded max depth");
  Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("invalid character in JSON input");
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return Errorf("json: cannot unmarshal {} into value of type api.WGRequest", TypeName(doc));
  InterfaceConfig& i = out.Interface;
  PeerConfig& p = out.Peer;
  for (const auto& [key, value] : doc.items()) {
    Error err;
    if (EqualFold(key, "interface")) {
      err = DecodeFields(value, "InterfaceConfig",
                         {{"interface_name", &i.InterfaceName},
                          {"listen_port", &i.ListenPort},
                          {"private_key", &i.PrivateKey},
                          {"addresses", &i.Addresses},
                          {"dns", &i.DNS},
                          {"is_tcp", nullptr, &i.IsTCP},
                          {"is_server", nullptr, &i.IsServer},
                          {"is_global", nullptr, &i.IsGlobal}});
    } else if (EqualFold(key, "peer")) {
      err = DecodeFields(value, "PeerConfig",
                         {{"public_key", &p.PublicKey},
                          {"preshared_key", &p.PresharedKey},
                          {"persistent_keepalive", &p.PersistentKeepalive},
                          {"allowed_ip", &p.AllowedIP},
                          {"endpoint", &p.Endpoint}});
    }
    if (err) return err;
  }
  return Error();
}

std::string FormatForLog(const WGRequest& r) {
  const InterfaceConfig& i = r.Interface;
  const PeerConfig& p = r.Peer;
  return fmt::format(
      "{{Interface:{{InterfaceName:{} ListenPort:{} PrivateKey: Addresses:{} DNS:{} IsTCP:{} IsServer:{} "
      "IsGlobal:{}}} Peer:{{PublicKey:{} PresharedKey: PersistentKeepalive:{} AllowedIP:{} Endpoint:{}}}}}",
      i.InterfaceName, i.ListenPort, i.Addresses, i.DNS, Bool(i.IsTCP), Bool(i.IsServer), Bool(i.IsGlobal),
      p.PublicKey, p.PersistentKeepalive, p.AllowedIP, p.Endpoint);
}

Error BuildConfigText(const WGRequest& r, std::string& out) {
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
  out = fmt::format(
      "private_key={}\nlisten_port={}\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\ns1=11\ns2=22\n"
      "h1=33\nh2=44\nh3=55\nh4=66\npublic_key={}\npreshared_key={}\nallowed_ip={}\nendpoint={}\n"
      "persistent_keepalive_interval={}\n",
      r.Interface.PrivateKey, r.Interface.ListenPort, r.Peer.PublicKey, r.Peer.PresharedKey, r.Peer.AllowedIP,
      r.Peer.Endpoint, r.Peer.PersistentKeepalive);
  return Error();
}

bool IsPlainIPv4(std::string_view addr) {
  std::string a(addr);
  in_addr out;
  return inet_pton(AF_INET, a.c_str(), &out) == 1;
}

std::string StatusJSON(std::string_view text) {
  std::map<std::string, std::string> kv;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
      size_t eq = line.find('=');
      std::string key(line.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
      // The status is shown in a browser page and readable by every local
      // user: it never carries the secrets, neither the preshared key nor
      // the interface's private key.
      if (key != "preshared_key" && key != "private_key") kv[key] = std::move(value);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  nlohmann::json obj = nlohmann::json::object();
  for (auto& [k, v] : kv) obj[k] = std::move(v);
  std::string raw = obj.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Same escaping of HTML-special characters as browsers' JSON consumers
  // expect from this service; they can only occur inside strings here.
  std::string out;
  out.reserve(raw.size());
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
