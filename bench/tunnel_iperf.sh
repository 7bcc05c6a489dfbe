#!/usr/bin/env bash
# The tunnel against the bare veth it runs over, both measured in the same
# run: iperf3 TCP with 1 and 4 flows in both directions (Mbit/s), 64-byte and
# 1200-byte UDP datagrams (packets/s received), idle ping and ping while one
# TCP flow runs (p50/p99 in ms), and for every tunnel figure the CPU seconds
# per GB carried that both daemons used (utime+stime from /proc). Each line
# prints the veth figure, the tunnel figure and their ratio (ONLY=REGEX
# runs only the tests whose names match, "ping" for the pings). Run by hand
# as root:
#
#   bench/tunnel_iperf.sh BUILD_DIR [SECONDS]      (OBF=1 for obfuscation on;
#                                                  TCP_CC=NAME: congestion control, default cubic;
#                                                  HELPERS=N: TERVANE_CRYPTO_HELPERS,
#                                                  READERS=N: TERVANE_SOCKET_READERS;
#                                                  ROUNDS=N: N rounds, see below)
#
# With ROUNDS=N (default 1) every test runs N times, veth and tunnel side by
# side in each round; a cell is then the median of its rounds, a ratio the
# median of the rounds' own ratios with their range (a round's veth and
# tunnel ran under the same load of the machine). Below the table, the
# figures the tunnel's targets are stated in, per round: four flows against
# one (each direction), idle ping against the veth's, ping under a flow
# against idle.
# Two network namespaces joined by a veth pair (192.0.2.0/24), one daemon in
# each, the tunnel on 10.77.0.0/24. Everything is removed at exit.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
source "$here/host.sh"

build=$(cd "${1:?usage: tunnel_iperf.sh BUILD_DIR [SECONDS]}" && pwd)
secs=${2:-10}
rounds=${ROUNDS:-1}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive whole number"; exit 1; }
TERVANED=$build/control/main/tervaned
KEYGEN=$build/control/main/tervane-keygen
require_tools ip socat iperf3 python3 timeout
# TCP's congestion control for every flow (iperf3 -C), the kernel's own
# default unless TCP_CC names another: a host may default to a paced one
# (bbr), whose bandwidth estimate follows the tunnel's wake-up jitter, and
# runs on two such hosts would not compare.
TCP_CC=${TCP_CC:-cubic}
[ -x "$TERVANED" ] || { echo "no $TERVANED"; exit 1; }

NS_A=tba$T_ID NS_B=tbb$T_ID
PORT=51820
{ read -r PRIV_A; read -r PUB_A; } < <("$KEYGEN")
{ read -r PRIV_B; read -r PUB_B; } < <("$KEYGEN")
dev=""
[ "${OBF:-0}" = 1 ] && dev="jc=3\njmin=10\njmax=30\ns1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\n"

new_veth_pair "$NS_A" "$NS_B" || exit 1

start_daemon "$T_TMP/a" "$NS_A" ${HELPERS:+TERVANE_CRYPTO_HELPERS=$HELPERS} ${READERS:+TERVANE_SOCKET_READERS=$READERS} TERVANE_PRIVATE_KEY="$PRIV_A" TERVANE_LISTEN_PORT=$PORT TERVANE_LOG_LEVEL=error
echo "$DAEMON_PID" >"$T_TMP/a.pid"
start_daemon "$T_TMP/b" "$NS_B" ${HELPERS:+TERVANE_CRYPTO_HELPERS=$HELPERS} ${READERS:+TERVANE_SOCKET_READERS=$READERS} TERVANE_PRIVATE_KEY="$PRIV_B" TERVANE_LISTEN_PORT=$PORT TERVANE_LOG_LEVEL=error
echo "$DAEMON_PID" >"$T_TMP/b.pid"
wait_daemon_ready "$T_TMP/a" && wait_daemon_ready "$T_TMP/b" || exit 1
uapi_set "$T_TMP/a/sock/utun9.sock" "${dev}public_key=$PUB_B\nendpoint=192.0.2.2:$PORT\nallowed_ip=10.77.0.2/32\n" || exit 1
uapi_set "$T_TMP/b/sock/utun9.sock" "${dev}public_key=$PUB_A\nendpoint=192.0.2.1:$PORT\nallowed_ip=10.77.0.1/32\n" || exit 1
ip -n "$NS_A" addr add 10.77.0.1/24 dev utun9 && ip -n "$NS_A" link set utun9 up
ip -n "$NS_B" addr add 10.77.0.2/24 dev utun9 && ip -n "$NS_B" link set utun9 up
wait_until 15 ip netns exec "$NS_A" ping -c 1 -W 1 10.77.0.2 || { echo "tunnel does not carry pings"; exit 1; }

ip netns exec "$NS_B" iperf3 -s -D -I "$T_TMP/iperf.pid" >/dev/null
sleep 0.5
T_PIDS+=("$(cat "$T_TMP/iperf.pid")")
DAEMONS=("$(cat "$T_TMP/a.pid")" "$(cat "$T_TMP/b.pid")")
TCK=$(getconf CLK_TCK)

# cpu_ticks: utime+stime of both daemons so far, in clock ticks.
cpu_ticks() {
  local pid t=0 f
  for pid in "${DAEMONS[@]}"; do
    # Fields 14 and 15 of /proc/PID/stat; the name field may hold spaces,
    # so count from after its closing parenthesis.
    f=$(sed 's/^.*) //' "/proc/$pid/stat")
    set -- $f
    t=$((t + ${12} + ${13}))
  done
  echo "$t"
}

# run_iperf TARGET ARGS...: prints "FIGURE BYTES" (Mbit/s for TCP, packets/s
# received for UDP; BYTES received).
run_iperf() {
  local target=$1; shift
  ip netns exec "$NS_A" timeout $((secs + 30)) iperf3 -c "$target" -C "$TCP_CC" -t "$secs" -J "$@" >"$T_TMP/out.json" ||
    { echo "nan 0"; return; }
  python3 - "$T_TMP/out.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
end = r['end']
if r['start']['test_start']['protocol'] == 'UDP':
    # The receiver's view: the highest sequence seen less the gaps.
    s = end.get('sum_received', end['sum'])
    got = s['packets'] - s['lost_packets']
    print('%.0f %d' % (got / s['seconds'], got * r['start']['test_start']['blksize']))
else:
    s = end['sum_received']
    print('%.0f %d' % (s['bits_per_second'] / 1e6, s['bytes']))
EOF
}

# ping_stats TARGET [COUNT]: prints "p50/p99" of the round trips in ms.
ping_stats() {
  ip netns exec "$NS_A" ping -n -q -c "${2:-300}" -i 0.01 -W 1 "$1" >/dev/null 2>&1  # warm neighbour and keys
  ip netns exec "$NS_A" ping -n -c "${2:-300}" -i 0.01 -W 1 "$1" 2>/dev/null | python3 -c '
import re, sys
t = sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
if not t: print("nan/nan"); sys.exit()
q = lambda p: t[min(len(t) - 1, int(p * len(t)))]
print("%.3f/%.3f" % (q(0.5), q(0.99)))'
}

# ping_loaded TARGET: ping_stats while one TCP flow runs to TARGET.
ping_loaded() {
  ip netns exec "$NS_A" timeout $((secs + 30)) iperf3 -c "$1" -C "$TCP_CC" -t "$secs" >/dev/null 2>&1 &
  local client=$!
  sleep 1
  ping_stats "$1" 200
  wait "$client"
}

printf 'cores (nproc): %s, %s s per run, TCP %s, obfuscation %s, crypto helpers %s, socket readers %s, %s round(s), load before: %s\n' \
  "$(nproc)" "$secs" "$TCP_CC" "$([ -n "$dev" ] && echo on || echo off)" "${HELPERS:-default}" "${READERS:-default}" \
  "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
# Each figure goes to $results as "TEST ROUND COLUMN VALUE".
results=$T_TMP/results.tsv
: >"$results"
put() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"; }
steal_mark=$(host_ticks)
for round in $(seq "$rounds"); do
  for t in "TCP 1 flow -> (Mbit/s)|-P 1" "TCP 1 flow <- (Mbit/s)|-P 1 -R" "TCP 4 flows -> (Mbit/s)|-P 4" \
           "TCP 4 flows <- (Mbit/s)|-P 4 -R" "UDP 1200 B (packets/s)|-u -l 1200 -b 0" \
           "UDP 64 B (packets/s)|-u -l 64 -b 0"; do
    name=${t%%|*} args=${t#*|}
    [[ "$name" =~ ${ONLY:-.} ]] || continue
    # shellcheck disable=SC2086
    read -r bare _ < <(run_iperf 192.0.2.2 $args)
    c0=$(cpu_ticks)
    # shellcheck disable=SC2086
    read -r tun bytes < <(run_iperf 10.77.0.2 $args)
    c1=$(cpu_ticks)
    sgb=$(python3 -c "import sys; c,b,k=map(float,sys.argv[1:]); print('%.2f' % (c/k/(b/1e9)) if b else 'nan')" \
          $((c1 - c0)) "$bytes" "$TCK")
    put "$name" "$round" veth "$bare"
    put "$name" "$round" tunnel "$tun"
    put "$name" "$round" cpu "$sgb"
  done
  if [[ "ping" =~ ${ONLY:-.} ]]; then
    put "ping idle p50/p99 (ms)" "$round" veth "$(ping_stats 192.0.2.2)"
    put "ping idle p50/p99 (ms)" "$round" tunnel "$(ping_stats 10.77.0.2)"
    put "ping, 1 TCP flow p50/p99" "$round" veth "$(ping_loaded 192.0.2.2)"
    put "ping, 1 TCP flow p50/p99" "$round" tunnel "$(ping_loaded 10.77.0.2)"
  fi
done
PYTHONPATH="$here" python3 - "$results" <<'PY'
import sys
from rounds import cell, differences, ratios, read, spread
cells, tests = read(sys.argv[1])  # (test, column) -> {round: text}
print("%-28s %12s %12s %22s %14s" % ("test", "veth", "tunnel", "ratio", "CPU s/GB"))
for t in tests:
    v, u = cells[t, "veth"], cells[t, "tunnel"]
    if t.startswith("ping"):
        f = lambda c: "%.3f/%.3f" % (cell(c, 0), cell(c, 1))
        print("%-28s %12s %12s" % (t, f(v), f(u)))
        continue
    print("%-28s %12.0f %12.0f %22s %14.2f" % (t, cell(v), cell(u), spread(ratios(v, u)), cell(cells[t, "cpu"])))
# The targets' own figures, per round, from the tunnel's column.
tun = lambda t: cells[t, "tunnel"]
for four, one, label in (("TCP 4 flows -> (Mbit/s)", "TCP 1 flow -> (Mbit/s)", "4 flows / 1 flow ->"),
                         ("TCP 4 flows <- (Mbit/s)", "TCP 1 flow <- (Mbit/s)", "4 flows / 1 flow <-")):
    if tun(four) and tun(one):
        print("%-28s %s" % (label, spread(ratios(tun(one), tun(four)))))
idle, loaded = "ping idle p50/p99 (ms)", "ping, 1 TCP flow p50/p99"
if tun(idle):
    print("%-28s %s" % ("idle ping p50 - veth's (ms)", spread(differences(cells[idle, "veth"], tun(idle)), "%+.3f")))
    print("%-28s %s" % ("ping under 1 flow - idle", spread(differences(tun(idle), tun(loaded)), "%+.3f")))
PY
host_steal_line "$steal_mark"

# With PERF=FILE, one more single-flow run through the tunnel is recorded
# with perf (call graphs) for both daemons only, so that other work on the
# machine stays out of it, for `perf report -i FILE`.
if [ -n "${PERF:-}" ] && command -v perf >/dev/null; then
  ip netns exec "$NS_A" iperf3 -c 10.77.0.2 -C "$TCP_CC" -t "$secs" >/dev/null &
  client=$!
  sleep 1
  perf record -q -g -F 1999 -p "${DAEMONS[0]},${DAEMONS[1]}" -o "$PERF" -- sleep $((secs - 2)) 2>/dev/null
  wait "$client"
  echo "profile: $PERF"
fi
