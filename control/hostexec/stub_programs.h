// StubPrograms (tests only): a directory of recording stand-ins for host
// programs, put first on a ProcessRunner's search path.
//
// Each stub appends its name and arguments as one line to a log (items
// separated by \x1f) and answers from a script: Answer(argv, output, rc)
// makes the call with exactly that argument vector print `output` (to
// standard output, or to standard error with to_stderr) and exit with `rc`;
// calls without an answer print nothing and exit 0.
// Not thread-safe; set up before running.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/hostexec/hostexec.h"

namespace tervane::hostexec {

class StubPrograms {
 public:
  explicit StubPrograms(const std::vector<std::string>& programs) {
    char tmpl[] = "/tmp/tervane-stubs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ + "/answers");
    for (const std::string& p : programs) Add(p);
    runner_ = std::make_unique<ProcessRunner>(dir_ + ":/usr/sbin:/usr/bin:/sbin:/bin");
  }
  ~StubPrograms() { std::filesystem::remove_all(dir_); }

  // Add installs one more stub.
  void Add(const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::ofstream f(path);
    // The answer file is found by the call's argument vector, with "/"
    // (not allowed in file names) written as "%".
    f << "#!/bin/sh\n"
      << "key=\"$(/usr/bin/basename \"$0\")\"\n"
      << "line=\"$key\"\n"
      << "for a in \"$@\"; do key=\"$key $a\"; line=\"$line$(printf '\\037')$a\"; done\n"
      << "printf '%s\\n' \"$line\" >> '" << dir_ << "/calls'\n"
      << "ans='" << dir_ << "/answers/'\"$(printf '%s' \"$key\" | /usr/bin/tr '/' '%')\"\n"
      << "[ -f \"$ans.out\" ] && /bin/cat \"$ans.out\"\n"
      << "[ -f \"$ans.err\" ] && /bin/cat \"$ans.err\" >&2\n"
      << "[ -f \"$ans.rc\" ] && exit \"$(/bin/cat \"$ans.rc\")\"\n"
      << "exit 0\n";
    f.close();
    chmod(path.c_str(), 0755);
  }

  // Remove takes a stub away again (a program that is not installed).
  void Remove(const std::string& name) { std::filesystem::remove(dir_ + "/" + name); }

  void Answer(const Argv& argv, const std::string& output, int rc = 0, bool to_stderr = false) {
    std::string key;
    for (const std::string& a : argv) key += (key.empty() ? "" : " ") + a;
    for (char& c : key) {
      if (c == '/') c = '%';
    }
    std::string base = dir_ + "/answers/" + key;
    std::ofstream(base + (to_stderr ? ".err" : ".out")) << output;
    std::ofstream(base + ".rc") << rc;
  }

  // Calls gives every recorded call in order.
  std::vector<Argv> Calls() const {
    std::vector<Argv> out;
    std::ifstream f(dir_ + "/calls");
    std::string line;
    while (std::getline(f, line)) {
      Argv argv;
      std::stringstream ss(line);
      std::string item;
      while (std::getline(ss, item, '\x1f')) argv.push_back(item);
      if (!line.empty() && line.back() == '\x1f') argv.push_back("");
      out.push_back(argv);
    }
    return out;
  }
  void ClearCalls() { std::filesystem::remove(dir_ + "/calls"); }

  Runner& runner() { return *runner_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<ProcessRunner> runner_;
};

}  // namespace tervane::hostexec
