// SetThreadName names the calling thread as `top -H`, `ps -L` and perf show
// it ("tv-" and a short role, e.g. "tv-tun0", "tv-recv1"). The kernel keeps
// 15 bytes; a longer name is cut. Naming is a diagnostic: a failure is
// ignored.
#pragma once

#include <string_view>

namespace tervane {

void SetThreadName(std::string_view name);

}  // namespace tervane
