#!/usr/bin/env bash
# Handshake load against one daemon: handshake_load plays N initiators, each
# with its own key and source address, from a second network namespace.
# Run by hand as root:
#
#   bench/handshake_load.sh BUILD_DIR N [RATE] [THREADS] [TOOL OPTIONS...]
#
# RATE: initiations per second over all initiators (0 or absent: flat out).
# THREADS: the tool's threads (default 4). The daemon's namespace holds the
# veth end 192.0.2.2 and the tunnel 10.100.0.1/8; the tool's holds
# 192.0.2.1 and the initiators' source addresses 198.18.0.0/16 (local
# there through one route), their tunnel addresses are 10.200.0.0/16.
# Everything is removed at exit. Prints the tool's figures.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"

build=$(cd "${1:?usage: handshake_load.sh BUILD_DIR N [RATE] [THREADS]}" && pwd)
n=${2:?usage: handshake_load.sh BUILD_DIR N [RATE] [THREADS]}
rate=${3:-0}
threads=${4:-4}
TERVANED=$build/control/main/tervaned
KEYGEN=$build/control/main/tervane-keygen
LOAD=$build/bench/handshake_load/handshake_load
require_tools ip timeout
for f in "$TERVANED" "$KEYGEN" "$LOAD"; do [ -x "$f" ] || { echo "no $f"; exit 1; }; done

NS_D=thd$T_ID NS_L=thl$T_ID
{ read -r PRIV; read -r PUB; } < <("$KEYGEN")
setup_load_net "$NS_D" "$NS_L" || exit 1
dir=$T_TMP/daemon
start_daemon "$dir" "$NS_D" TERVANE_PRIVATE_KEY="$PRIV" TERVANE_LISTEN_PORT=51820 TERVANE_LOG_LEVEL=error
wait_daemon_ready "$dir" || exit 1
ip -n "$NS_D" addr add 10.100.0.1/8 dev utun9 && ip -n "$NS_D" link set utun9 up
dpid=$(daemon_pid "$DAEMON_PID")
echo "daemon pid $dpid"
ip netns exec "$NS_L" "$LOAD" --target 192.0.2.2:51820 --server-key "$PUB" --sock "$dir/sock/utun9.sock" \
  --peers "$n" --rate "$rate" --threads "$threads" --pid "$dpid" --timeout 60 "${@:5}"
status=$?
t0=$(date +%s%N)
stop_daemon "$DAEMON_PID"
echo "SIGTERM: exit $STOP_STATUS after $(( ($(date +%s%N) - t0) / 1000000 )) ms"
exit $status
