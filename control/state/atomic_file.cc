/*
 * Replaces, reads and removes small files so that a crash can't leave a half-written one in place.
 * A write goes through a temporary file in the target's own directory: fill, sync, rename, then
 * sync the directory, and this order carries the whole guarantee. Failures come back as an Error
 * naming the step and the path. The only state kept between calls is the test hook, which runs
 * just before and just after the directory entry changes.
 */
#include "control/state/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tervane::state {

namespace {

std::function<void(std::string_view)>& CrashHook() {
  // Allocated once and never freed, so the hook stays usable even while static objects are
  // destroyed at exit.
  static auto* hook = new std::function<void(std::string_view)>();
  return *hook;
}

void CrashPoint(std::string_view point) {
  if (CrashHook()) CrashHook()(point);
}

Error Errno(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// "/a/b/state" gives "/a/b", "/state" gives "/" and a bare "state" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes `dir` and its missing parents with mode 0700.
Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("state directory {}: not a directory", dir);
  }
  std::string parent = DirOf(dir);
  // The recursion ends because "/" and "." are their own parents.
  if (parent != dir) {
    if (Error err = MakeDirs(parent)) return err;
  }
  // EEXIST counts as success: another process may have made the directory since the stat above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", dir, errno);
  return Error();
}

Error SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir, errno);
  int rc = fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) return Errno("fsync", dir, err);
  return Error();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dir = DirOf(path);
  if (Error err = MakeDirs(dir)) return err;
  const std::string tmp = path + ".tmp";
  // O_TRUNC: a temporary file left by a crash is simply reused.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Errno("create", tmp, errno);
  // An old temporary file keeps its old mode through open: set it first.
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    close(fd);
    return Errno("chmod", tmp, err);
  }
  std::string_view rest = content;
  // write may take only part: if 4 of 10 bytes go out, the next round sends the other 6. Empty
  // content skips the loop and gives an empty file.
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it.
      int err = n < 0 ? errno : EIO;
      close(fd);
      (void)unlink(tmp.c_str());  // the write error is the one reported
      return Errno("write", tmp, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    (void)unlink(tmp.c_str());
    return Errno("fsync", tmp, err);
  }
  if (close(fd) != 0) return Errno("close", tmp, errno);
  CrashPoint("written");
  if (rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename", tmp, errno);
  CrashPoint("renamed");
  // Makes the rename itself durable. An error from here comes after the switch: `path` already
  // shows the new content.
  return SyncDir(dir);
}

Error ReadFile(const std::string& path, std::string* out, bool* found) {
  *found = false;
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    return Errno("open", path, errno);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Errno("read", path, err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Nothing this daemon writes comes near this; a larger file is not one
    // of its own.
    if (out->size() > (1u << 20)) {
      // Exactly 1048576 bytes still pass; *found stays false on this path.
      close(fd);
      return Errorf("read {}: larger than 1 MiB", path);
    }
  }
  close(fd);
  *found = true;
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Error();
    return Errno("remove", path, errno);
  }
  return SyncDir(DirOf(path));
}

// Takes no lock, so set the hook before other threads write files; an empty function switches the
// points off.
void SetCrashPointForTest(std::function<void(std::string_view point)> hook) { CrashHook() = std::move(hook); }

}  // namespace tervane::state
