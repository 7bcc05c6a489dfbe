#!/usr/bin/env bash
# Throughput of the tunnel carried through the TLS pipe against the same
# tunnel over plain UDP, measured with iperf3 in the same run: TCP with 1 and
# 4 flows (Mbit/s), the CPU seconds both daemons spend per GB carried by the
# one-flow run, the median round trip of idle pings (ms) and the UDP sockets
# open in each namespace. When openvpn is
# installed, its TCP mode (static key, AES-256-CBC) runs over the same veth
# as an anchor. Run by hand as root:
#
#   bench/pipe_iperf.sh BUILD_DIR [SECONDS]
#
# With ROUNDS=N set (default 1), the modes are measured N times, the order
# of UDP and pipe mode swapped each round; every cell is then the median of
# its rounds, and the ratio columns give the median of the rounds' own
# ratios with their range (each round's two modes ran under the same load
# of the machine, so a round's ratio is steadier than its throughputs); for
# the idle ping it is pipe mode's difference to the other, in ms.
# One more flow runs at a fixed rate (FIXED_RATE, 1000M by default, within
# what either mode carries on a busy host): its CPU seconds per GB, and
# those of the busiest thread of the receiving daemon (A) and the sending
# one (B). CPU time is what a busy host does not distort (the time it takes
# from this machine is not counted as ours), and a mode's busiest thread is
# the serial stage that bounds its throughput: it cannot carry more than
# 1 / that many GB per second.
# With PIPE_PERF=FILE set, perf records both daemons (call graphs) during
# the pipe mode's one-flow run into FILE. With THREADS=1 set, the busiest
# threads of each daemon (CPU % over 3 s) are printed for each mode's
# one-flow run.
#
# Two network namespaces joined by a veth pair (192.0.2.0/24), one daemon in
# each, the tunnel on 10.79.0.0/24 (openvpn on 10.80.0.0/24). A is the pipe
# server, B the pipe client. Both modes use the same daemons: the pipe run
# switches them with is_tcp/is_server and back. Everything is removed at exit.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
source "$here/host.sh"
source "$here/pair.sh"

build=$(cd "${1:?usage: pipe_iperf.sh BUILD_DIR [SECONDS]}" && pwd)
secs=${2:-10}
rounds=${ROUNDS:-1}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive whole number"; exit 1; }
TERVANED=$build/control/main/tervaned
require_tools ip socat iperf3 python3 timeout
# TCP's congestion control for every flow (iperf3 -C), the kernel's own
# default unless TCP_CC names another: a host may default to a paced one
# (bbr), whose bandwidth estimate follows the tunnel's wake-up jitter, and
# runs on two such hosts would not compare.
TCP_CC=${TCP_CC:-cubic}
# The pipe's own TCP connection takes its namespace's default congestion
# control; PIPE_CC sets it in both namespaces (empty: the host's default,
# which a new namespace inherits).
PIPE_CC=${PIPE_CC:-}
FIXED_RATE=${FIXED_RATE:-1000M}
[ -x "$TERVANED" ] || { echo "no $TERVANED"; exit 1; }

NS_A=tpa$T_ID NS_B=tpb$T_ID
new_veth_pair "$NS_A" "$NS_B" "$PIPE_CC" || exit 1
pair_start "$NS_A" "$NS_B" "$T_TMP" || exit 1
DAEMON_PIDS=("$PAIR_PID_SRV" "$PAIR_PID_CLI")
configure() { pair_mode "$NS_B" "$1"; }

ip netns exec "$NS_A" iperf3 -s -D -I "$T_TMP/iperf.pid" >/dev/null
sleep 0.5
T_PIDS+=("$(cat "$T_TMP/iperf.pid")")

# thread_ticks PID...: "PID TICKS NAME" for every thread of the processes, user +
# system clock ticks so far.
thread_ticks() {
  local pid t
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/stat; do
      awk -v pid="$pid" '{match($0, /\(.*\)/); name = substr($0, RSTART + 1, RLENGTH - 2)
        sub(/^.*\) /, ""); print pid, $12 + $13, name}' "$t" 2>/dev/null
    done
  done
}

# run_iperf ADDR PIDS ARGS...: prints the Mbit/s received, from B to ADDR in
# A, the CPU seconds the PIDS (comma-separated) spent per GB, and those of
# the busiest thread of the first PID and of the second, and those two
# threads' names.
run_iperf() {
  local addr=$1 pids=$2; shift 2
  IFS=, read -ra pidlist <<<"$pids"
  thread_ticks "${pidlist[@]}" >"$T_TMP/ticks0"
  ip netns exec "$NS_B" timeout $((secs + 30)) iperf3 -c "$addr" -C "$TCP_CC" -t "$secs" -J "$@" >"$T_TMP/out.json" ||
    { echo "nan nan nan nan - -"; return; }
  thread_ticks "${pidlist[@]}" >"$T_TMP/ticks1"
  python3 - "$T_TMP/out.json" "$T_TMP/ticks0" "$T_TMP/ticks1" "$(getconf CLK_TCK)" "${pidlist[@]}" <<'PY'
import collections, json, sys
out, before, after, hz = sys.argv[1:5]
pids = sys.argv[5:]
e = json.load(open(out))['end']['sum_received']
gb = e['bytes'] / 1e9
nan = float('nan')
def ticks(path):
    seen = collections.defaultdict(list)
    for line in open(path):
        pid, t, name = line.split(None, 2)
        seen[pid].append((int(t), name.strip().replace(" ", "_")))
    return seen
# Threads are listed by id, so a list position is one thread while none
# starts or ends (a daemon's threads are a fixed set); when the count
# changed, the figure is left out.
b, a = ticks(before), ticks(after)
total = sum(sum(t for t, _ in a[p]) - sum(t for t, _ in b[p]) for p in pids)
def busiest(pid):
    if len(a[pid]) != len(b[pid]) or not gb:
        return nan, "-"
    d, name = max((x[0] - y[0], x[1]) for x, y in zip(a[pid], b[pid]))
    return d / int(hz) / gb, name
ba = busiest(pids[0])
bb = busiest(pids[1]) if len(pids) > 1 else (nan, "-")
print('%.0f %.1f %.2f %.2f %s %s' % (e['bits_per_second'] / 1e6, total / int(hz) / gb if gb else nan,
                                     ba[0], bb[0], ba[1], bb[1]))
PY
}

# idle_ping ADDR: median round trip of 40 pings from B (ms).
idle_ping() {
  ip netns exec "$NS_B" ping -c 40 -i 0.05 -W 1 "$1" 2>/dev/null |
    python3 -c "
import re, statistics, sys
t = [float(m.group(1)) for m in map(re.compile(r'time=([0-9.]+)').search, sys.stdin) if m]
print('%.3f' % statistics.median(t) if t else 'nan')"
}

# start_openvpn: the anchor, TCP mode over the same veth. Returns non-zero
# when it cannot be brought up.
start_openvpn() {
  command -v openvpn >/dev/null || return 1
  openvpn --genkey secret "$T_TMP/ovpn.key" >/dev/null 2>&1 || return 1
  local common=(--dev-type tun --secret "$T_TMP/ovpn.key" --cipher AES-256-CBC --auth SHA256
    --verb 1 --daemon)
  ip netns exec "$NS_A" openvpn "${common[@]}" --dev ovpn0 --proto tcp-server --lport 1194 \
    --ifconfig 10.80.0.1 10.80.0.2 --writepid "$T_TMP/ovpn_a.pid" --log "$T_TMP/ovpn_a.log" >/dev/null 2>&1 || return 1
  ip netns exec "$NS_B" openvpn "${common[@]}" --dev ovpn0 --proto tcp-client --remote 192.0.2.1 1194 \
    --ifconfig 10.80.0.2 10.80.0.1 --writepid "$T_TMP/ovpn_b.pid" --log "$T_TMP/ovpn_b.log" >/dev/null 2>&1 || return 1
  wait_until 20 ip netns exec "$NS_B" ping -c 1 -W 1 10.80.0.1 || return 1
  OVPN_PIDS="$(cat "$T_TMP/ovpn_a.pid"),$(cat "$T_TMP/ovpn_b.pid")"
  T_PIDS+=("$(cat "$T_TMP/ovpn_a.pid")" "$(cat "$T_TMP/ovpn_b.pid")")
}

# thread_cpu PID SECS: the daemon's busiest threads, CPU % over SECS (its
# threads are a fixed set, so the two lists line up).
thread_cpu() {
  local before
  before=$(thread_ticks "$1")
  sleep "$2"
  paste -d ' ' <(echo "$before") <(thread_ticks "$1") |
    awk -v s="$2" -v hz="$(getconf CLK_TCK)" '{ d = $5 - $2; if (d > 0) printf "%d %s\n", d * 100 / hz / s, $3 }' |
    sort -rn | head -6 | tr '\n' ',' | sed 's/,$//; s/,/, /g'
}

tests=("flow1|-P 1" "flow4|-P 4" "fixed|-P 1 -b $FIXED_RATE")
results=$T_TMP/results.tsv
daemons=$(IFS=,; echo "${DAEMON_PIDS[*]}")
modes=(udp pipe)
# measure MODE ROUND ADDR PIDS [ARGS...]: appends "MODE ROUND KEY VALUE"
# lines to $results.
measure() {
  local mode=$1 round=$2 addr=$3 pids=$4; shift 4
  local t mbit cpu busy_a busy_b name_a name_b
  put() { printf '%s\t%s\t%s\t%s\n' "$mode" "$round" "$1" "$2" >>"$results"; }
  # UDP sockets of the two namespaces (the daemons and nothing else run there).
  put udp "$(ip netns exec "$NS_A" ss -uanH | wc -l) / $(ip netns exec "$NS_B" ss -uanH | wc -l)"
  put ping "$(idle_ping "$addr")"
  for t in "${tests[@]}"; do
    local perf=
    if [ -n "${PIPE_PERF:-}" ] && [ "$mode" = pipe ] && [ "$round" = 1 ] && [ "${t#*|}" = "-P 1" ]; then
      perf record -q -g -p "$pids" -o "$PIPE_PERF" -- sleep "$secs" >/dev/null 2>&1 &
      perf=$!
    fi
    if [ -n "${THREADS:-}" ] && [ "$mode" != openvpn ] && [ "$round" = 1 ] && [ "${t#*|}" = "-P 1" ]; then
      for pid in "${DAEMON_PIDS[@]}"; do
        (sleep 1; echo "$mode, one flow, daemon $pid: $(thread_cpu "$pid" 3)" >>"$T_TMP/threads") &
      done
    fi
    # shellcheck disable=SC2086
    read -r mbit cpu busy_a busy_b name_a name_b < <(run_iperf "$addr" "$pids" "$@" ${t#*|})
    [ -n "$perf" ] && wait "$perf"
    put "${t%%|*}" "$mbit"
    [ "${t#*|}" = "-P 1" ] && put cpu "$cpu"
    if [ "${t%%|*}" = fixed ]; then
      put cpu_fixed "$cpu"
      put busy_a "$busy_a"
      put busy_b "$busy_b"
      put busiest "$name_a / $name_b"
    fi
  done
}
openvpn_up=
start_openvpn && openvpn_up=1 && {
  modes+=(openvpn)
  ip netns exec "$NS_A" iperf3 -s -D -B 10.80.0.1 -p 5202 -I "$T_TMP/iperf2.pid" >/dev/null
  sleep 0.5
  T_PIDS+=("$(cat "$T_TMP/iperf2.pid")")
}
steal_mark=$(host_ticks)
for round in $(seq "$rounds"); do
  order=(udp pipe)
  [ $((round % 2)) = 0 ] && order=(pipe udp)
  for mode in "${order[@]}"; do
    configure "$mode" || { echo "tunnel does not carry pings in $mode mode"; exit 1; }
    measure "$mode" "$round" 10.79.0.1 "$daemons"
  done
  [ -n "$openvpn_up" ] && measure openvpn "$round" 10.80.0.1 "$OVPN_PIDS" -p 5202
done

printf 'cores: %s, %s s per run, TCP %s, the pipe'"'"'s TCP %s, %s round(s)\n' "$(nproc)" "$secs" "$TCP_CC" \
  "$(ip netns exec "$NS_A" sysctl -n net.ipv4.tcp_congestion_control)" "$rounds"
PYTHONPATH="$here" python3 - "$results" "${modes[@]}" <<'PY'
import sys
from rounds import cell, differences, ratios, read, spread
cells, _ = read(sys.argv[1])  # (mode, key) -> {round: text}
modes = sys.argv[2:]
def fmt(v, key):
    if v != v:
        return "nan"
    return "%.3f" % v if key == "ping" else "%.2f" % v if key.startswith("busy") else "%.1f" % v if key.startswith("cpu") else "%.0f" % v
def against(other, key):
    # Pings compare by difference (ms), the rest by ratio.
    if key == "ping":
        return spread(differences(cells[other, key], cells["pipe", key]), "%+.3f")
    return spread(ratios(cells[other, key], cells["pipe", key]))
head = "%-24s" % "test" + "".join(" %10s" % m for m in modes) + " %22s" % "pipe/udp"
if "openvpn" in modes:
    head += " %22s" % "pipe/openvpn"
print(head)
for name, key in (("TCP 1 flow (Mbit/s)", "flow1"), ("TCP 4 flows (Mbit/s)", "flow4"),
                  ("CPU s/GB, 1 flow", "cpu"), ("idle ping (ms)", "ping"),
                  ("fixed rate (Mbit/s)", "fixed"), ("CPU s/GB, fixed rate", "cpu_fixed"),
                  ("busiest thread A s/GB", "busy_a"), ("busiest thread B s/GB", "busy_b")):
    line = "%-24s" % name + "".join(" %10s" % fmt(cell(cells[m, key]), key) for m in modes)
    line += " %22s" % against("udp", key)
    if "openvpn" in modes:
        line += " %22s" % against("openvpn", key)
    print(line)
print("busiest threads at the fixed rate (A / B): " + ", ".join("%s %s" % (m, cells[m, "busiest"].get("1", "nan")) for m in modes))
print("%-24s" % "UDP sockets (A / B)" + "".join(" %10s" % cells[m, "udp"].get("1", "nan") for m in ("udp", "pipe")))
PY
host_steal_line "$steal_mark"
[ -s "$T_TMP/threads" ] && cat "$T_TMP/threads"
