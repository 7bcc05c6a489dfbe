// The process's one log: every line of the control service, the engine and
// the pipe goes through here, in one format, one line per entry.
//
// Targets: the console (standard error by default) and, when one is open,
// the log file; progress lines (the daemon's "Listening on ..." and host
// results) go to standard output and, as info lines, to the file.
//   file and console:  "2026/12/18 14:05:09 [INFO] message"
//   console under the journal (SetJournal):  "<6>message"  (no stamp: the
//   journal stamps lines itself; <N> is the syslog priority of the level)
// Control characters in a message (a newline above all) are written escaped
// ("\n", "\r", "\t", "\xNN"), so no value can start a line of its own.
//
// Two modes. Direct (the start): each call writes its line at once, under a
// mutex: tools and tests see their lines immediately. Queued (after
// StartWriter, what the daemon runs): a call appends its line to a bounded
// buffer and returns; one writer thread writes the buffer out. The caller
// never waits for a target: at the bound (1 MiB) lines are dropped and their
// number written once there is room again. The writer never blocks on a
// console that nobody reads (a pipe, a paused terminal): a target that takes
// no bytes within 100 ms is skipped, and skipped lines are counted on it
// once it takes bytes again; the file still gets every line.
//
// Thread-safety: every function may be called from any thread. Lock: one
// leaf mutex inside; no callback runs under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane::log {

enum class Level : uint8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// SetThreshold drops lines below `level` (default kDebug: nothing dropped).
void SetThreshold(Level level);
Level Threshold();
inline bool Enabled(Level level) { return level >= Threshold(); }

// Write logs one entry; a single trailing newline is dropped, other line
// breaks are escaped.
void Write(Level level, std::string_view message);
// WriteLines logs one entry per newline-separated part of `lines`.
void WriteLines(Level level, std::string_view lines);
// Progress writes `line` as it is (escaped, a newline added) to standard
// output, and as an info line to the file. Subject to no threshold.
void Progress(std::string_view line);

// Targets. SetConsoleFd and SetProgressFd take descriptors the caller keeps
// open (defaults 2 and 1).
void SetConsoleFd(int fd);
void SetProgressFd(int fd);
// OpenFile appends to `path` from now on (created with mode 0644; the
// directory is never created); empty closes the file. On error the previous
// file is kept.
Error OpenFile(const std::string& path);
// ReopenFile opens the file's path again (after it was moved away, the way
// log rotation works) and logs the outcome; the old file is closed only
// once the new one is open. Returns at once in queued mode (the writer
// reopens between two batches).
void ReopenFile();
// SetJournal selects the journal's console form ("<N>message").
void SetJournal(bool on);
// StderrIsJournal: JOURNAL_STREAM names standard error's device and inode,
// i.e. the service manager connected standard error to the journal.
bool StderrIsJournal();

// StartWriter switches to queued mode and starts the writer thread (once;
// later calls do nothing). When no thread can be had the mode stays direct.
void StartWriter();
// Flush waits until the lines logged so far are written, at most until
// `deadline`.
void Flush(std::chrono::steady_clock::time_point deadline);

// EscapeControl appends `text` to *out with control bytes escaped (\n,
// \r, \t, \xNN), and the C1 controls and U+2028/U+2029 as \uNNNN.
void EscapeControl(std::string_view text, std::string* out);

// Dropped: lines dropped at the bound since the start (tests, diagnostics).
uint64_t Dropped();

}  // namespace tervane::log
