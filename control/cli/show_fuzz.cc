// libFuzzer target: `tervane show` reads what a control socket answers; a
// get or "show=1" answer of any shape must never crash the parse or the
// rendering.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/cli/show.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first empty line splits the input into a get and a show answer.
  size_t cut = all.find("\n\n");
  std::string_view get = all.substr(0, cut);
  std::string_view show = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 2);
  tervane::cli::InterfaceView view = tervane::cli::ParseGet("utun9", get);
  tervane::cli::AddHandshakes(show, &view);
  (void)tervane::cli::FormatShow(view, std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  return 0;
}
