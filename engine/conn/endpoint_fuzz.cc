// Endpoint text from configuration lines: parsing never crashes, and an
// accepted endpoint's text form parses back to the same address and port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/conn/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervane::conn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [ep, err] = ParseStdNetEndpoint(text);
  if (err) return 0;
  auto* std_ep = static_cast<StdNetEndpoint*>(ep.get());
  auto [again, err2] = ParseStdNetEndpoint(ep->DstToString());
  if (err2 || !(static_cast<StdNetEndpoint*>(again.get())->addr_port() == std_ep->addr_port())) std::abort();
  (void)ep->DstToBytes();
  return 0;
}
