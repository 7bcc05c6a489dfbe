#include "engine/device/logger.h"

#include "base/default_log.h"

namespace tervane::device {

Logger DefaultLogger() {
  auto sink = [](std::string_view line) { DefaultLog(line); };
  return Logger{sink, sink, [](std::string_view lines) { DefaultLogLines(lines); }};
}

void LineBatch::Flush() {
  if (lines_.empty()) return;
  if (log_.verboseLines) {
    log_.verboseLines(lines_);
  } else {
    std::string_view rest(lines_);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      log_.verbose(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }
  lines_.clear();
}

}  // namespace tervane::device
