# Shell helpers of the benches for what the host did meanwhile. A virtual
# machine's vCPUs run only when the host schedules them: time the host gave
# to others (steal) slows every hand-off between threads, so throughput
# figures taken on a busy host do not compare with a quiet run's, while
# ratios within one round still roughly do.

# host_ticks: "STEAL BUSY", the clock ticks stolen from this machine and
# those it spent working (user, nice, system, irq, softirq) so far.
host_ticks() { awk '/^cpu / { print $9, $2 + $3 + $4 + $7 + $8 }' /proc/stat; }

# host_steal_line MARK: one line on the host's steal since MARK (an earlier
# host_ticks), flagged when it came to more than a tenth of the work.
host_steal_line() {
  local s0 b0 s1 b1
  read -r s0 b0 <<<"$1"
  read -r s1 b1 < <(host_ticks)
  awk -v s=$((s1 - s0)) -v b=$((b1 - b0)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "host steal: %.0f s taken from this machine while it worked %.0f s%s\n", s / hz, b / hz,
      (s > 0.1 * b) ? " (a busy host: throughputs do not compare with a quiet run)" : "" }'
}
