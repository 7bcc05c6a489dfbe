#!/usr/bin/env bash
# Throughput of the tunnel against the bare veth it runs over, measured with
# iperf3 in the same run: TCP with 1 and 4 flows (Mbit/s) and 64-byte UDP
# datagrams (packets/s received). Run by hand as root:
#
#   bench/tunnel_iperf.sh BUILD_DIR [SECONDS]      (OBF=1 for obfuscation on)
#
# Two network namespaces joined by a veth pair (192.0.2.0/24), one daemon in
# each, the tunnel on 10.77.0.0/24. Everything is removed at exit.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"

build=$(cd "${1:?usage: tunnel_iperf.sh BUILD_DIR [SECONDS]}" && pwd)
secs=${2:-10}
TERVANED=$build/control/main/tervaned
KEYGEN=$build/control/main/tervane-keygen
require_tools ip socat iperf3 python3 timeout
[ -x "$TERVANED" ] || { echo "no $TERVANED"; exit 1; }

NS_A=tba$T_ID NS_B=tbb$T_ID
PORT=51820
{ read -r PRIV_A; read -r PUB_A; } < <("$KEYGEN")
{ read -r PRIV_B; read -r PUB_B; } < <("$KEYGEN")
dev=""
[ "${OBF:-0}" = 1 ] && dev="jc=3\njmin=10\njmax=30\ns1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\n"

new_netns "$NS_A" && new_netns "$NS_B" || exit 1
ip link add "$NS_A" netns "$NS_A" type veth peer name "$NS_B" netns "$NS_B"
ip -n "$NS_A" addr add 192.0.2.1/24 dev "$NS_A" && ip -n "$NS_A" link set "$NS_A" up
ip -n "$NS_B" addr add 192.0.2.2/24 dev "$NS_B" && ip -n "$NS_B" link set "$NS_B" up

start_daemon "$T_TMP/a" "$NS_A" TERVANE_PRIVATE_KEY="$PRIV_A" TERVANE_LISTEN_PORT=$PORT TERVANE_LOG_LEVEL=error
start_daemon "$T_TMP/b" "$NS_B" TERVANE_PRIVATE_KEY="$PRIV_B" TERVANE_LISTEN_PORT=$PORT TERVANE_LOG_LEVEL=error
wait_daemon_ready "$T_TMP/a" && wait_daemon_ready "$T_TMP/b" || exit 1
uapi_set "$T_TMP/a/sock/utun9.sock" "${dev}public_key=$PUB_B\nendpoint=192.0.2.2:$PORT\nallowed_ip=10.77.0.2/32\n" || exit 1
uapi_set "$T_TMP/b/sock/utun9.sock" "${dev}public_key=$PUB_A\nendpoint=192.0.2.1:$PORT\nallowed_ip=10.77.0.1/32\n" || exit 1
ip -n "$NS_A" addr add 10.77.0.1/24 dev utun9 && ip -n "$NS_A" link set utun9 up
ip -n "$NS_B" addr add 10.77.0.2/24 dev utun9 && ip -n "$NS_B" link set utun9 up
wait_until 15 ip netns exec "$NS_A" ping -c 1 -W 1 10.77.0.2 || { echo "tunnel does not carry pings"; exit 1; }

ip netns exec "$NS_B" iperf3 -s -D -I "$T_TMP/iperf.pid" >/dev/null
sleep 0.5
T_PIDS+=("$(cat "$T_TMP/iperf.pid")")

# run_iperf TARGET ARGS...: prints the figure (Mbit/s for TCP, packets/s
# received for UDP).
run_iperf() {
  local target=$1; shift
  ip netns exec "$NS_A" timeout $((secs + 30)) iperf3 -c "$target" -t "$secs" -J "$@" >"$T_TMP/out.json" ||
    { echo "nan"; return; }
  python3 - "$T_TMP/out.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
end = r['end']
if r['start']['test_start']['protocol'] == 'UDP':
    # The receiver's view: the highest sequence seen less the gaps.
    s = end.get('sum_received', end['sum'])
    print('%.0f' % ((s['packets'] - s['lost_packets']) / s['seconds']))
else:
    print('%.0f' % (end['sum_received']['bits_per_second'] / 1e6))
EOF
}

printf 'cores: %s, %s s per run, obfuscation %s\n' "$(nproc)" "$secs" "$([ -n "$dev" ] && echo on || echo off)"
printf '%-26s %14s %14s %8s\n' test veth tunnel ratio
for t in "TCP 1 flow (Mbit/s)|-P 1" "TCP 4 flows (Mbit/s)|-P 4" "UDP 64 B (packets/s)|-u -l 64 -b 0"; do
  name=${t%%|*} args=${t#*|}
  # shellcheck disable=SC2086
  bare=$(run_iperf 192.0.2.2 $args)
  # shellcheck disable=SC2086
  tun=$(run_iperf 10.77.0.2 $args)
  ratio=$(python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (b/a) if a else 'nan')" "$bare" "$tun" 2>/dev/null || echo nan)
  printf '%-26s %14s %14s %8s\n' "$name" "$bare" "$tun" "$ratio"
done

# With PERF=FILE, one more single-flow run through the tunnel is recorded
# system-wide with perf (call graphs), for `perf report -i FILE`.
if [ -n "${PERF:-}" ] && command -v perf >/dev/null; then
  ip netns exec "$NS_A" iperf3 -c 10.77.0.2 -t "$secs" >/dev/null &
  client=$!
  sleep 1
  perf record -q -a -g -F 1999 -o "$PERF" -- sleep $((secs - 2)) 2>/dev/null
  wait "$client"
  echo "profile: $PERF"
fi
