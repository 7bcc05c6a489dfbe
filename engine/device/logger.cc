#include "engine/device/logger.h"

#include "base/default_log.h"

namespace tervane::device {

Logger DefaultLogger() {
  auto sink = [](std::string_view line) { DefaultLog(line); };
  return Logger{sink, sink};
}

}  // namespace tervane::device
