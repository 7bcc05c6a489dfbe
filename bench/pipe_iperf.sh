#!/usr/bin/env bash
# Throughput of the tunnel carried through the TLS pipe against the same
# tunnel over plain UDP, measured with iperf3 in the same run: TCP with 1 and
# 4 flows (Mbit/s). Run by hand as root:
#
#   bench/pipe_iperf.sh BUILD_DIR [SECONDS]
#
# Two network namespaces joined by a veth pair (192.0.2.0/24), one daemon in
# each, the tunnel on 10.79.0.0/24. A is the pipe server, B the pipe client.
# Both modes use the same daemons: the pipe run switches them with
# is_tcp/is_server and back. Everything is removed at exit.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"

build=$(cd "${1:?usage: pipe_iperf.sh BUILD_DIR [SECONDS]}" && pwd)
secs=${2:-10}
TERVANED=$build/control/main/tervaned
KEYGEN=$build/control/main/tervane-keygen
require_tools ip socat iperf3 python3 timeout
[ -x "$TERVANED" ] || { echo "no $TERVANED"; exit 1; }

NS_A=tpa$T_ID NS_B=tpb$T_ID
PORT_A=51822 PORT_B=51823
PASSWORD=$(head -c 64 /dev/urandom | tr -dc 'a-z0-9' | head -c 21)
{ read -r PRIV_A; read -r PUB_A; } < <("$KEYGEN")
{ read -r PRIV_B; read -r PUB_B; } < <("$KEYGEN")

new_netns "$NS_A" && new_netns "$NS_B" || exit 1
ip link add "$NS_A" netns "$NS_A" type veth peer name "$NS_B" netns "$NS_B"
ip -n "$NS_A" addr add 192.0.2.1/24 dev "$NS_A" && ip -n "$NS_A" link set "$NS_A" up
ip -n "$NS_B" addr add 192.0.2.2/24 dev "$NS_B" && ip -n "$NS_B" link set "$NS_B" up

for x in a:"$NS_A":"$PRIV_A":$PORT_A b:"$NS_B":"$PRIV_B":$PORT_B; do
  IFS=: read -r d ns priv port <<<"$x"
  start_daemon "$T_TMP/$d" "$ns" TERVANE_PRIVATE_KEY="$priv" TERVANE_LISTEN_PORT="$port" \
    TERVANE_LOG_LEVEL=error TERVANE_PIPE_PASSWORD="$PASSWORD"
done
wait_daemon_ready "$T_TMP/a" && wait_daemon_ready "$T_TMP/b" || exit 1
SOCK_A=$T_TMP/a/sock/utun9.sock SOCK_B=$T_TMP/b/sock/utun9.sock
ip -n "$NS_A" addr add 10.79.0.1/24 dev utun9 && ip -n "$NS_A" link set utun9 up
ip -n "$NS_B" addr add 10.79.0.2/24 dev utun9 && ip -n "$NS_B" link set utun9 up

# configure MODE: both daemons get their peer afresh in "udp" or "pipe"
# mode; the listen_port line rebinds A, which starts or stops its pipe.
configure() {
  local tcp=false
  [ "$1" = pipe ] && tcp=true
  uapi_set "$SOCK_A" "is_tcp=$tcp\nis_server=true\nlisten_port=$PORT_A\nreplace_peers=true\npublic_key=$PUB_B\nendpoint=192.0.2.2:$PORT_B\nallowed_ip=10.79.0.2/32\n" &&
    uapi_set "$SOCK_B" "is_tcp=$tcp\nis_server=false\nserver_ip_port=192.0.2.1:$PORT_A\nlisten_port=$PORT_B\nreplace_peers=true\npublic_key=$PUB_A\nendpoint=192.0.2.1:$PORT_A\nallowed_ip=10.79.0.1/32\n" &&
    wait_until 20 ip netns exec "$NS_B" ping -c 1 -W 1 10.79.0.1
}

ip netns exec "$NS_A" iperf3 -s -D -I "$T_TMP/iperf.pid" >/dev/null
sleep 0.5
T_PIDS+=("$(cat "$T_TMP/iperf.pid")")

# run_iperf ARGS...: Mbit/s received, from B to A through the tunnel.
run_iperf() {
  ip netns exec "$NS_B" timeout $((secs + 30)) iperf3 -c 10.79.0.1 -t "$secs" -J "$@" >"$T_TMP/out.json" ||
    { echo "nan"; return; }
  python3 -c "import json,sys; print('%.0f' % (json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'] / 1e6))" \
    "$T_TMP/out.json"
}

tests=("TCP 1 flow (Mbit/s)|-P 1" "TCP 4 flows (Mbit/s)|-P 4")
declare -A result
for mode in udp pipe; do
  configure "$mode" || { echo "tunnel does not carry pings in $mode mode"; exit 1; }
  for t in "${tests[@]}"; do
    # shellcheck disable=SC2086
    result[$mode,${t%%|*}]=$(run_iperf ${t#*|})
  done
done

printf 'cores: %s, %s s per run\n' "$(nproc)" "$secs"
printf '%-22s %12s %12s %8s\n' test udp pipe ratio
for t in "${tests[@]}"; do
  name=${t%%|*}
  u=${result[udp,$name]} p=${result[pipe,$name]}
  ratio=$(python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (b/a) if a else 'nan')" "$u" "$p" 2>/dev/null || echo nan)
  printf '%-22s %12s %12s %8s\n' "$name" "$u" "$p" "$ratio"
done
