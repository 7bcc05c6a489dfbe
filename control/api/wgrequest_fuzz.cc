// libFuzzer target: the apply request's JSON decoding and what is built from
// a decoded request must never crash, whatever the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/api/wgrequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tervane::api::WGRequest req;
  if (!tervane::api::DecodeWGRequest(body, req)) {
    (void)tervane::api::FormatForLog(req);
    std::string text;
    (void)tervane::api::BuildConfigText(req, text);
    (void)tervane::api::IsPlainIPv4(req.Interface.Addresses);
  }
  (void)tervane::api::StatusJSON(body);
  return 0;
}
