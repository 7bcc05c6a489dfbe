// Running the host's own programs (ip, route, ifconfig, networksetup, ...).
//
// A Runner runs one program from an argument vector: argv[0] is looked up on
// PATH and the items are passed as they are, never through a shell, so no
// value that reaches a command can change what the command does. Nothing but
// the three standard descriptors reaches the child.
//
// Thread-safety: Runner implementations are safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tervane::hostexec {

using Argv = std::vector<std::string>;

// What Run collects from the child.
enum class Capture {
  kCombined,    // standard output and standard error into one text, in order
  kStdoutOnly,  // standard output; standard error goes to /dev/null
};

// The outcome of one run. `err` is empty when the program ran and exited 0;
// otherwise it reads like "exit status 1", "signal: killed" or
// `exec: "x": executable file not found in $PATH`. `output` holds what was
// captured, also when the run failed.
struct Result {
  Error err;
  std::string output;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result Run(const Argv& argv, Capture capture = Capture::kCombined) = 0;
  // Has reports whether Run would find the program `name`.
  virtual bool Has(const std::string& name) = 0;
};

// The real runner: posix_spawn with every descriptor above 2 closed in the
// child, stdin from /dev/null.
class ProcessRunner : public Runner {
 public:
  // Programs are looked up on the process's PATH.
  ProcessRunner() = default;
  // Programs are looked up on `search_path` instead (a PATH-style list).
  explicit ProcessRunner(std::string search_path) : search_path_(std::move(search_path)), own_path_(true) {}

  Result Run(const Argv& argv, Capture capture = Capture::kCombined) override;
  bool Has(const std::string& name) override;

 private:
  std::string Find(const std::string& name) const;

  // Constant after construction.
  const std::string search_path_;
  const bool own_path_ = false;
};

// LookPath finds a program: a name with a "/" as it is, otherwise the first
// executable entry of `search_path` (PATH-style). "" when there is none.
std::string LookPath(std::string_view name, std::string_view search_path);

// The process-wide real runner.
Runner& DefaultRunner();

}  // namespace tervane::hostexec
