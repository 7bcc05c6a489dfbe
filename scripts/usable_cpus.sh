# shellcheck shell=bash
# Sourced by scripts/test.sh and tests/e2e/lib.sh.
# usable_cpus: the processors this shell may use, as the daemon counts them
# (base/cpus.h): the affinity mask (nproc), capped by the cgroup CPU quota of
# this process's cgroup and its parents, rounded up.
usable_cpus() {
  local n q best=0 line path dir base
  # nproc counts the affinity mask but also obeys OMP_NUM_THREADS and
  # OMP_THREAD_LIMIT, which the daemon does not read.
  n=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
  while IFS= read -r line; do
    path=${line#*:*:}
    case $line in
      *::*) set -- /sys/fs/cgroup /sys/fs/cgroup/unified ;;
      *:cpu,*|*:cpu:*|*,cpu:*|*,cpu,*) set -- /sys/fs/cgroup/cpu /sys/fs/cgroup/cpu,cpuacct /sys/fs/cgroup/cpuacct,cpu ;;
      *) continue ;;
    esac
    for base in "$@"; do
      dir=${base}${path%/}
      while :; do
        if [ -r "$dir/cpu.max" ]; then
          q=$(awk '$1 != "max" && $2 > 0 { print int(($1 + $2 - 1) / $2) }' "$dir/cpu.max")
        elif [ -r "$dir/cpu.cfs_quota_us" ]; then
          q=$(awk -v p="$(cat "$dir/cpu.cfs_period_us")" '$1 > 0 && p > 0 { print int(($1 + p - 1) / p) }' "$dir/cpu.cfs_quota_us")
        else
          q=
        fi
        if [ -n "$q" ] && [ "$q" -gt 0 ] && { [ "$best" -eq 0 ] || [ "$q" -lt "$best" ]; }; then best=$q; fi
        [ "${#dir}" -le "${#base}" ] && break
        dir=${dir%/*}
        [ "${#dir}" -lt "${#base}" ] && dir=$base
      done
    done
  done </proc/self/cgroup
  [ "$best" -gt 0 ] && [ "$best" -lt "$n" ] && n=$best
  echo "$n"
}
