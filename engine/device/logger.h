// Logger is the engine's log sink: a verbose channel for normal events and an
// error channel for failures. Every engine part writes through the Logger of
// its device. The formatting happens here (fmt), the sinks receive finished
// lines without a trailing newline.
//
// Lines a busy path writes per packet (PerPacketf, and every LineBatch line)
// pass a LineLimiter when the Logger has one: each call site then writes at
// most about one line per second, marked with the number of lines it stands
// for, so the log does not grow with the traffic.
//
// Thread-safety: a Logger is immutable after construction; the sinks must be
// safe to call from any thread (DefaultLog is), and so is the LineLimiter.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tervane::device {

// LineLimiter lets each call site (told apart by its format string) through
// at most once per interval. Lock-free; a fixed table of call sites, the
// ones beyond it share one entry.
class LineLimiter {
 public:
  explicit LineLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(1)) : interval_(interval.count()) {}
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // Allow reports whether the call site `site` may write a line now; when it
  // may, *stands_for is the number of lines the written one stands for (the
  // ones held back since its last line, plus itself).
  bool Allow(const void* site, uint64_t* stands_for);

 private:
  struct alignas(64) Slot {
    std::atomic<const void*> site{nullptr};
    std::atomic<int64_t> next_ns{0};  // steady clock: earliest next line
    std::atomic<uint64_t> held{0};    // lines held back since the last one
  };
  static constexpr size_t kSlots = 64;
  Slot* Find(const void* site);

  const int64_t interval_;
  std::array<Slot, kSlots> slots_;
  Slot overflow_;
};

// " (and N more like it)" for a line standing for `stands_for` lines, "" for 1.
std::string StandsForSuffix(uint64_t stands_for);

struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
  // Optional: several verbose lines at once, separated by newlines, written
  // together (see LineBatch). Without it each line goes to `verbose`.
  std::function<void(std::string_view)> verbose_lines{};
  // Optional: limits the per-packet lines; without it they all pass.
  std::shared_ptr<LineLimiter> limiter{};

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose) verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error) error(fmt::format(f, std::forward<Args>(args)...));
  }
  // PerPacketf: a verbose line a path may write for every packet. Nothing
  // is formatted for a line that is held back.
  template <typename... Args>
  void PerPacketf(fmt::format_string<Args...> f, Args&&... args) const {
    if (!verbose) return;
    uint64_t n = 1;
    if (limiter && !limiter->Allow(static_cast<fmt::string_view>(f).data(), &n)) return;
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    line += StandsForSuffix(n);
    verbose(line);
  }
};

// LineBatch collects the verbose lines of one packet batch, in order, and
// hands them to the logger together on Flush, so a path that logs per
// packet makes one write per batch. Its lines are per-packet lines: they
// pass the logger's limiter. Not thread-safe: one per task.
class LineBatch {
 public:
  explicit LineBatch(const Logger& log) : log_(log) {}
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) {
    if (!log_.verbose) return;
    uint64_t n = 1;
    if (log_.limiter && !log_.limiter->Allow(static_cast<fmt::string_view>(f).data(), &n)) return;
    fmt::format_to(std::back_inserter(lines_), f, std::forward<Args>(args)...);
    if (n > 1) lines_ += StandsForSuffix(n);
    lines_ += '\n';
  }

  void Flush();

 private:
  const Logger& log_;
  std::string lines_;  // reused from batch to batch
};

// DiscardLogger writes nothing.
inline Logger DiscardLogger() { return Logger{}; }

// DefaultLogger sends both channels to the process's default logger (standard
// error, stamped, no level prefix), synchronously and without a limiter.
Logger DefaultLogger();

// QueuedLogger is the daemon's engine logger: verbose lines as info and
// error lines as errors of the process's one log (base/log_sink.h), whose
// writer thread it starts, so a write never holds up the caller. With
// `verbose` false the verbose channel is off (nothing is formatted);
// per-packet lines are limited.
Logger QueuedLogger(bool verbose);

// FlushQueuedLog waits until the lines queued so far are written, at most
// until `deadline` (for the process's last lines before it exits).
void FlushQueuedLog(std::chrono::steady_clock::time_point deadline);

}  // namespace tervane::device
