// libFuzzer target: the apply request's JSON decoding, its checks and what
// is built from a decoded request must never crash, whatever the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/api/saved_config.h"
#include "control/api/wgrequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tervane::api::WGRequest req;
  if (!tervane::api::DecodeWGRequest(body, req)) {
    (void)tervane::api::FormatForLog(req);
    (void)tervane::api::CheckWGRequest(req, {.private_key_saved = size % 2 == 0});
    std::string text;
    (void)tervane::api::BuildConfigText(req, text, {.remove_peer = req.Interface.DNS});
    (void)tervane::api::IsPlainIPv4(req.Interface.Addresses);
    (void)tervane::api::SavedForPage(req);
  }
  tervane::api::WGRequest saved;
  (void)tervane::api::DecodeSaved(body, &saved);
  (void)tervane::api::StatusJSON(body, req.Peer.PublicKey);
  return 0;
}
