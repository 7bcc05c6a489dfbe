/*
 * Works out a processor count from two limits, the scheduler's affinity mask and the cgroup CPU
 * quota, and keeps the smaller. The quota side reads /proc/self/cgroup, turns each relevant line
 * into directories under the mount point and walks each from the leaf up to its base, since a
 * parent's quota binds its children too. Throughout, 0 means no limit or not known, so unreadable
 * files drop out of the minimum instead of lowering it.
 */
#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tervane {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return {};
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool ParseLong(std::string_view s, long long* out) {
  // The end check refuses trailing text, so "12x" fails although from_chars reads the 12.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The tightest quota in dir and its parents, up to root (both without a
// trailing slash); read(dir) gives "QUOTA PERIOD" text for one directory.
template <typename Read>
int TightestUpwards(const std::string& root, std::string dir, Read read) {
  int best = 0;
  for (;;) {
    const int n = CpusFromQuota(read(dir));
    if (n > 0 && (best == 0 || n < best)) best = n;
    if (dir.size() <= root.size()) return best;
    // Cuts the last component: with root "/r", "/r/a/b" becomes "/r/a" and then "/r", which is
    // still read before the loop returns.
    dir.resize(std::max(root.size(), dir.rfind('/')));
  }
}

std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

int CpusFromAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

int CpusFromQuota(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  if (!ParseLong(text.substr(0, sp), &quota) || !ParseLong(text.substr(sp + 1), &period)) return 0;
  if (quota <= 0 || period <= 0) return 0;  // "max" fails the parse; -1 is v1's "none"
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2. The cap keeps the result within int.
  const long long n = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(n, 1 << 20));
}

int CpusFromCgroups(std::string_view mount_root) {
  const std::string root = TrimSlash(std::string(mount_root));
  std::istringstream lines(ReadFile("/proc/self/cgroup"));
  std::string line;
  int best = 0;
  auto take = [&](int n) {
    if (n > 0 && (best == 0 || n < best)) best = n;
  };
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"; v2 has an empty controller list.
    const size_t a = line.find(':');
    // Only the first two colons split the line, so a path with colons of its own stays whole.
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = TrimSlash(line.substr(b + 1));
    if (controllers.empty()) {
      for (const std::string& base : {root, root + "/unified"}) {
        take(TightestUpwards(base, TrimSlash(base + path),
                             [](const std::string& d) { return ReadFile(d + "/cpu.max"); }));
      }
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    bool cpu = false;
    while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    for (const std::string& base : {root + "/cpu", root + "/cpu,cpuacct", root + "/cpuacct,cpu"}) {
      take(TightestUpwards(base, TrimSlash(base + path), [](const std::string& d) {
        // The quota's newline must go before the join, or ParseLong would refuse it; CpusFromQuota
        // trims the period's. Two missing files leave a lone space, which reads as no limit.
        std::string q = ReadFile(d + "/cpu.cfs_quota_us"), p = ReadFile(d + "/cpu.cfs_period_us");
        while (!q.empty() && q.back() == '\n') q.pop_back();
        return q + " " + p;
      }));
    }
  }
  return best;
}

int UsableCpus() {
  static const int n = [] {
    int cpus = CpusFromAffinity();
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    const int quota = CpusFromCgroups();
    // hardware_concurrency may return 0, in which case the quota decides alone.
    if (quota > 0) cpus = cpus > 0 ? std::min(cpus, quota) : quota;
    return std::max(1, cpus);
  }();
  return n;
}

}  // namespace tervane
