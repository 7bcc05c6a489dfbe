#!/usr/bin/env bash
# Two tunnels measured at the same time, for a verdict a busy host does not
# blur: each side is a pair of daemons in two namespaces of its own, pinned
# to one half of the machine's cores (the halves swap every round), and both
# sides carry one TCP flow, then four, at once. On a host that takes a
# varying share of this machine's time, runs one after another differ by
# tens of percent; two sides running together see the same host, and the
# same build on both sides comes out within about 2 %. Run by hand as root:
#
#   bench/pipe_ab.sh BUILD_A BUILD_B [SECONDS]
#
# Per side (X is A or B): MODE_X picks pipe (the default) or udp mode,
# CC_X the congestion control of the pipe's own TCP connection (default
# cubic, as the flows' own), ENV_X adds "NAME=VALUE ..." to its daemons'
# environment. ROUNDS=N (default 4) rounds. Each round prints both sides'
# Mbit/s and B / A; the last line gives the median of those ratios.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
source "$here/pair.sh"

build_a=$(cd "${1:?usage: pipe_ab.sh BUILD_A BUILD_B [SECONDS]}" && pwd)
build_b=$(cd "${2:?usage: pipe_ab.sh BUILD_A BUILD_B [SECONDS]}" && pwd)
secs=${3:-8}
rounds=${ROUNDS:-4}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive whole number"; exit 1; }
require_tools ip socat iperf3 python3 taskset
ncpu=$(nproc)
[ "$ncpu" -ge 4 ] || { echo "needs at least 4 cores, has $ncpu"; exit 1; }
half=$((ncpu / 2))
cpus_low="0-$((half - 1))" cpus_high="$half-$((2 * half - 1))"

# side X BUILD MODE CC ENV: a tunnel 10.79.0.1 (server namespace) <- 10.79.0.2
# (client namespace), its veth on 192.0.2.0/24; sets PIDS_X, SRV_X, CLI_X.
side() {
  local x=$1 build=$2 mode=$3 cc=$4 env=$5
  local srv=ts$x$T_ID cli=tc$x$T_ID
  [ "$mode" = pipe ] || [ "$mode" = udp ] || { echo "MODE_$x must be pipe or udp"; return 1; }
  TERVANED=$build/control/main/tervaned
  [ -x "$TERVANED" ] || { echo "no $TERVANED"; return 1; }
  mkdir -p "$T_TMP/$x"
  new_veth_pair "$srv" "$cli" "$cc" || return 1
  # shellcheck disable=SC2086
  pair_start "$srv" "$cli" "$T_TMP/$x" $env || return 1
  pair_mode "$cli" "$mode" || { echo "side $x carries no ping"; return 1; }
  ip netns exec "$srv" iperf3 -s -D -I "$T_TMP/$x-iperf.pid" >/dev/null
  sleep 0.5
  T_PIDS+=("$(cat "$T_TMP/$x-iperf.pid")")
  printf -v "PIDS_$x" '%s' "$PAIR_PID_SRV $PAIR_PID_CLI $(cat "$T_TMP/$x-iperf.pid")"
  printf -v "SRV_$x" '%s' "$srv"
  printf -v "CLI_$x" '%s' "$cli"
}

side A "$build_a" "${MODE_A:-pipe}" "${CC_A:-cubic}" "${ENV_A:-}" || exit 1
side B "$build_b" "${MODE_B:-pipe}" "${CC_B:-cubic}" "${ENV_B:-}" || exit 1

# pin CPUS PID...: every thread of the processes to CPUS.
pin() {
  local cpus=$1 pid; shift
  for pid in "$@"; do taskset -a -cp "$cpus" "$pid" >/dev/null || return 1; done
}

# mbit FILE: the Mbit/s an iperf3 JSON report received.
mbit() { python3 -c "import json, sys; print('%.0f' % (json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'] / 1e6))" "$1" 2>/dev/null || echo nan; }

printf 'cores: %s (halves %s and %s), %s s per run, %s round(s)\n' "$ncpu" "$cpus_low" "$cpus_high" "$secs" "$rounds"
printf 'A: %s, %s mode, pipe TCP %s %s\n' "$build_a" "${MODE_A:-pipe}" "${CC_A:-cubic}" "${ENV_A:-}"
printf 'B: %s, %s mode, pipe TCP %s %s\n' "$build_b" "${MODE_B:-pipe}" "${CC_B:-cubic}" "${ENV_B:-}"
ratios=$T_TMP/ratios
for round in $(seq "$rounds"); do
  cpu_a=$cpus_low cpu_b=$cpus_high
  [ $((round % 2)) = 0 ] && cpu_a=$cpus_high cpu_b=$cpus_low
  # shellcheck disable=SC2086
  pin "$cpu_a" $PIDS_A && pin "$cpu_b" $PIDS_B || exit 1
  line="round $round:"
  for flows in 1 4; do
    ip netns exec "$CLI_A" taskset -c "$cpu_a" timeout $((secs + 30)) iperf3 -c 10.79.0.1 -C cubic -P "$flows" \
      -t "$secs" -J >"$T_TMP/a.json" &
    iperf_a=$!
    ip netns exec "$CLI_B" taskset -c "$cpu_b" timeout $((secs + 30)) iperf3 -c 10.79.0.1 -C cubic -P "$flows" \
      -t "$secs" -J >"$T_TMP/b.json" &
    # Only these two: the daemons are this shell's children too.
    wait "$iperf_a" $!
    a=$(mbit "$T_TMP/a.json") b=$(mbit "$T_TMP/b.json")
    r=$(python3 -c "import sys; a, b = map(float, sys.argv[1:]); print('%.2f' % (b / a) if a else 'nan')" "$a" "$b")
    echo "$flows $r" >>"$ratios"
    line="$line  $flows flow(s) $a / $b = $r"
  done
  echo "$line"
done
python3 - "$ratios" <<'PY'
import statistics, sys
by = {}
for line in open(sys.argv[1]):
    flows, r = line.split()
    if r != "nan":
        by.setdefault(flows, []).append(float(r))
print("B / A: " + ", ".join("%s flow(s) %.2f (%.2f to %.2f)" % (f, statistics.median(v), min(v), max(v))
                            for f, v in sorted(by.items())))
PY
