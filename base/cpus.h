// UsableCpus: how many processors this process may really use, the figure
// every fixed pool of workers and lanes is sized by. It is the smaller of
// the affinity mask (taskset, cpusets) and the cgroup CPU quota rounded up
// (a container's CPU limit, systemd's CPUQuota=), never less than 1.
// std::thread::hardware_concurrency counts the machine's processors even
// when the process is confined to two of them.
//
// Thread-safe; the figure is read once per process and then kept.
#pragma once

#include <string_view>

namespace tervane {

int UsableCpus();

// The parts UsableCpus combines, for tests and for a fresh reading.
//
// CpusFromAffinity: processors in this thread's affinity mask (0 if unknown).
int CpusFromAffinity();
// CpusFromQuota: the processors a quota allows, rounded up; 0 when there is
// no limit or the text is not understood. cgroup v2 writes "max 100000" or
// "QUOTA PERIOD" in cpu.max; v1 gives quota (-1: none) and period apart,
// which the caller joins as "QUOTA PERIOD".
int CpusFromQuota(std::string_view quota_and_period);
// CpusFromCgroups: the tightest quota on the way from this process's cgroup
// up to the root (v2, then v1), under the given mount point; 0 for none.
int CpusFromCgroups(std::string_view mount_root = "/sys/fs/cgroup");

}  // namespace tervane
