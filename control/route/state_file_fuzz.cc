// libFuzzer target: a route state file read at start is whatever a crash
// (or a hand) left on disk; decoding it must never crash, and whatever it
// accepts must encode and decode to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/route/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tervane::route::RouteState s;
  if (tervane::route::DecodeRouteState(text, &s)) return 0;  // refused
  tervane::route::RouteState again;
  if (tervane::route::DecodeRouteState(tervane::route::EncodeRouteState(s), &again)) std::abort();
  if (again.iface != s.iface || again.gateway != s.gateway || again.family != s.family) std::abort();
  return 0;
}
