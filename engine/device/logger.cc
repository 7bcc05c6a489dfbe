/*
 * Implements the rate limit for per-packet lines, the loggers built on the process's log, and the
 * batch write. A line first passes the limiter, which finds the entry of its call site and either
 * lets it through with a count or adds it to the held ones. Lines that pass are sent to a sink
 * directly or collected and flushed together.
 */
#include "engine/device/logger.h"

#include "base/default_log.h"
#include "base/log_sink.h"

namespace tervane::device {

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Probes 8 slots from the hashed address, wrapping at the end: a start of 62 tries 62, 63, then 0
// to 5. Slots are never released, so a free one means the site is not further along.
LineLimiter::Slot* LineLimiter::Find(const void* site) {
  const size_t start = (reinterpret_cast<uintptr_t>(site) >> 3) % kSlots;
  for (size_t i = 0; i < 8; i++) {
    Slot& s = slots_[(start + i) % kSlots];
    const void* cur = s.site.load(std::memory_order_acquire);
    if (cur == site) return &s;
    if (cur == nullptr) {
      // A failed exchange loads the winner into cur, so a thread that lost to the same site still
      // uses this slot.
      if (s.site.compare_exchange_strong(cur, site, std::memory_order_acq_rel) || cur == site) return &s;
    }
  }
  return &overflow_;
}

bool LineLimiter::Allow(const void* site, uint64_t* stands_for) {
  Slot* s = Find(site);
  const int64_t now = SteadyNanos();
  // Zero at first, so a site's first line passes at once. Of several threads that read the same
  // value, one exchange succeeds; the others count their line as held.
  int64_t next = s->next_ns.load(std::memory_order_relaxed);
  // Relaxed: the slot's fields are counters; a line more or less in a
  // count does not matter, only that one thread wins each interval.
  if (now >= next && s->next_ns.compare_exchange_strong(next, now + interval_, std::memory_order_relaxed)) {
    *stands_for = s->held.exchange(0, std::memory_order_relaxed) + 1;
    return true;
  }
  s->held.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::string StandsForSuffix(uint64_t stands_for) {
  if (stands_for <= 1) return std::string();
  return fmt::format(" (and {} more like it)", stands_for - 1);
}

Logger DefaultLogger() {
  auto sink = [](std::string_view line) { DefaultLog(line); };
  return Logger{sink, sink, [](std::string_view lines) { DefaultLogLines(lines); }, nullptr};
}

Logger QueuedLogger(bool verbose) {
  Logger l;
  l.error = [](std::string_view line) { log::Write(log::Level::kError, line); };
  if (verbose) {
    l.verbose = [](std::string_view line) { log::Write(log::Level::kInfo, line); };
    l.verbose_lines = [](std::string_view lines) { log::WriteLines(log::Level::kInfo, lines); };
  }
  // Held by shared_ptr, so copies of this Logger share one set of limits.
  l.limiter = std::make_shared<LineLimiter>();
  log::StartWriter();  // the writer starts now, not on the packet path
  return l;
}

void FlushQueuedLog(std::chrono::steady_clock::time_point deadline) { log::Flush(deadline); }

void LineBatch::Flush() {
  if (lines_.empty()) return;
  if (log_.verbose_lines) {
    log_.verbose_lines(lines_);
  } else {
    std::string_view rest(lines_);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // Each batched line ends in a newline, so nl is always found; the sink gets the line without
      // it.
      log_.verbose(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }
  lines_.clear();
}

}  // namespace tervane::device
