/*
 * Runs a program and collects its output. Run resolves argv[0] through Find and LookPath, spawns
 * the child with its output tied to a pipe, reads the pipe to its end, then reaps the child and
 * turns the wait status into an error text. Reading comes before waiting because a child that
 * fills the pipe blocks until someone drains it. Failures come back in Result::err next to
 * whatever output was read.
 */
#include "control/hostexec/hostexec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>


extern char** environ;

namespace tervane::hostexec {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Directories usually carry the execute bit too, so access alone would accept one.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // Lowers the first letter only, so "Killed" reads "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// Closes the descriptor it owns on every exit path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

std::string LookPath(std::string_view name, std::string_view search_path) {
  if (name.empty()) return "";
  std::string n(name);
  if (n.find('/') != std::string::npos) return IsExecutableFile(n) ? n : "";
  std::string_view rest = search_path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty item means the current directory, as in PATH: "/bin::/usr/bin" tries "./name"
    // second.
    std::string candidate = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string ProcessRunner::Find(const std::string& name) const {
  if (own_path_) return LookPath(name, search_path_);
  const char* path = getenv("PATH");
  return LookPath(name, path ? path : "/usr/bin:/bin");
}

bool ProcessRunner::Has(const std::string& name) { return !Find(name).empty(); }

Result ProcessRunner::Run(const Argv& argv, Capture capture) {
  Result r;
  if (argv.empty()) {
    r.err = Error::New("exec: no command");
    return r;
  }
  std::string exe = Find(argv[0]);
  if (exe.empty()) {
    r.err = Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    return r;
  }

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    r.err = Error::FromErrno("pipe", errno);
    return r;
  }
  Fd read_end{p[0]}, write_end{p[1]};

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, write_end.fd, 1);
  if (capture == Capture::kCombined) {
    posix_spawn_file_actions_adddup2(&fa.fa, write_end.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours but the three standard descriptors reaches the child,
  // also descriptors that other threads open without O_CLOEXEC.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
#if defined(__APPLE__)
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
  // File actions run in the order they were added, so this has to follow the dup2 of the pipe onto
  // 1 and 2; closing from 3 up earlier could take the pipe away first.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
#endif

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes non-const pointers; these point into argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa.fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    r.err = Wrapf(Error::FromErrno("fork/exec " + exe, rc), "fork/exec {}: {}", exe, strerror(rc));
    return r;
  }
  // The parent's write end has to go before the read loop, or read would never report the end.
  // Setting it to -1 keeps ~Fd from closing the number again after another thread may have reused
  // it.
  close(write_end.fd);
  write_end.fd = -1;

  char buf[4096];
  while (true) {
    ssize_t n = read(read_end.fd, buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.err = Error::FromErrno("wait", errno);
      return r;
    }
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) r.err = Error::New(ExitText(status));
  return r;
}

Runner& DefaultRunner() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static ProcessRunner* runner = new ProcessRunner();
  return *runner;
}

}  // namespace tervane::hostexec
