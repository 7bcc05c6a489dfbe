/*
 * Turns an applied request into the text kept on disk and back, and into a version for the page
 * that lacks the secrets. Both outputs come from one builder, Parts, so their fields stay in step.
 * Loading runs the same decoding and checks as a fresh request.
 */
#include "control/api/saved_config.h"

#include <nlohmann/json.hpp>

#include "control/state/atomic_file.h"

namespace tervane::api {

namespace {

using Json = nlohmann::ordered_json;

// Without secrets the two key members stay present but empty, so both outputs have the same shape.
Json Parts(const WGRequest& r, bool with_secrets) {
  const InterfaceConfig& i = r.Interface;
  const PeerConfig& p = r.Peer;
  Json j;
  j["interface"] = {{"interface_name", i.InterfaceName},
                    {"listen_port", i.ListenPort},
                    {"private_key", with_secrets ? i.PrivateKey : ""},
                    {"addresses", i.Addresses},
                    {"dns", i.DNS},
                    {"is_tcp", i.IsTCP},
                    {"is_server", i.IsServer},
                    {"is_global", i.IsGlobal}};
  j["peer"] = {{"public_key", p.PublicKey},
               {"preshared_key", with_secrets ? p.PresharedKey : ""},
               {"persistent_keepalive", p.PersistentKeepalive},
               {"allowed_ip", p.AllowedIP},
               {"endpoint", p.Endpoint}};
  return j;
}

}  // namespace

std::string EncodeSaved(const WGRequest& req) {
  return Parts(req, true).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Error DecodeSaved(std::string_view text, WGRequest* out) {
  // Decodes into a local, so *out is untouched unless decoding and checks both succeed.
  WGRequest r;
  if (Error err = DecodeWGRequest(text, r)) return err;
  // The default context says no key is saved, so a file with an empty private key is refused.
  if (Error err = CheckWGRequest(r, CheckContext{})) return err;
  *out = std::move(r);
  return Error();
}

std::string SavedForPage(const WGRequest& req) {
  Json j = Parts(req, false);
  j["private_key_saved"] = !req.Interface.PrivateKey.empty();
  j["preshared_key_saved"] = !req.Peer.PresharedKey.empty();
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Error SaveConfig(const std::string& path, const WGRequest& req) {
  return state::WriteFileAtomic(path, EncodeSaved(req), 0600);
}

Error LoadConfig(const std::string& path, WGRequest* out, bool* found) {
  std::string text;
  if (Error err = state::ReadFile(path, &text, found)) return err;
  if (!*found) return Error();
  // A file that exists but cannot be used gives an error with *found false; a missing file gives
  // false without an error.
  if (Error err = DecodeSaved(text, out)) {
    *found = false;
    return Errorf("saved configuration {}: {}", path, err);
  }
  return Error();
}

}  // namespace tervane::api
