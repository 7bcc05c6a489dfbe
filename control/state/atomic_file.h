// Files that must survive a crash or a power loss whole: each write replaces
// the file completely or not at all.
//
// WriteFileAtomic writes "<path>.tmp", syncs it, renames it over `path` and
// syncs the directory, so after a crash at any moment `path` holds either
// its old content or the new one, never a mix. A ".tmp" left by a crash is
// overwritten by the next write and never read.
//
// Pure functions of the file system; thread-safe as long as callers do not
// write the same path at the same time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane::state {

// WriteFileAtomic makes the directory of `path` (mode 0700) when it is
// missing and gives the file `mode` before any byte is written, so a secret
// is never readable by others, not even for a moment.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// ReadFile gives the whole file; *found is false (and no error) when there
// is none.
[[nodiscard]] Error ReadFile(const std::string& path, std::string* out, bool* found);

// RemoveFile removes the file and syncs its directory; a missing file is
// not an error.
[[nodiscard]] Error RemoveFile(const std::string& path);

// Test hook: called at the two points where a crash matters, "written"
// (temporary file synced, not renamed yet) and "renamed" (renamed, directory
// not synced yet). Tests make it end the process there.
void SetCrashPointForTest(std::function<void(std::string_view point)> hook);

}  // namespace tervane::state
