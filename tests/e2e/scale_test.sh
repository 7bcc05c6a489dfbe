#!/usr/bin/env bash
# Many peers on one daemon: a daemon in a network namespace gets some
# thousands of peers in one set operation on its control socket, and several
# of them (each with its own key and source address, played by
# handshake_load from a second namespace) complete a real handshake and
# carry an ICMP echo through the tunnel. The daemon's thread count stays
# within a bound that does not depend on the peers (a small multiple of the
# processor count plus a constant), silent control connections do not hold
# up others, and SIGTERM ends it with status 0.
#
# Usage: scale_test.sh TERVANED TERVANE_KEYGEN HANDSHAKE_LOAD [PEERS]
# Needs root, iproute2, socat and timeout.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

usage="usage: scale_test.sh TERVANED TERVANE_KEYGEN HANDSHAKE_LOAD [PEERS]"
TERVANED=$(realpath "${1:?$usage}")
KEYGEN=$(realpath "${2:?$usage}")
LOAD=$(realpath "${3:?$usage}")
PEERS=${4:-3000}
ACTIVE=40
require_tools ip socat timeout

NS_D=tsd$T_ID NS_L=tsl$T_ID
DIR=$T_TMP/daemon
SOCK=$DIR/sock/utun9.sock
# Fixed workers per usable processor (as the daemon counts them) and a
# constant for the service threads.
NPROC=$(usable_cpus)
THREAD_BOUND=$((4 * NPROC + 48))
{ read -r PRIV; read -r PUB; } < <("$KEYGEN")

start() {
  setup_load_net "$NS_D" "$NS_L" || { fail "namespaces"; return 1; }
  start_daemon "$DIR" "$NS_D" TERVANE_PRIVATE_KEY="$PRIV" TERVANE_LISTEN_PORT=51820
  wait_daemon_ready "$DIR" || return 1
  ip -n "$NS_D" addr add 10.100.0.1/8 dev utun9 && ip -n "$NS_D" link set utun9 up || return 1
  DPID=$(daemon_pid "$DAEMON_PID")
  THREADS_IDLE=$(proc_status "$DPID" Threads)
  echo "    threads with no peers: $THREADS_IDLE (bound $THREAD_BOUND, nproc $NPROC)"
}

# The tool configures all peers in one set and handshakes with ACTIVE of
# them; it fails unless every one of those answered its echo.
peers_handshake() {
  ip netns exec "$NS_L" timeout 60 "$LOAD" --target 192.0.2.2:51820 --server-key "$PUB" --sock "$SOCK" \
    --peers "$PEERS" --active "$ACTIVE" --threads 2 --pid "$DPID" --timeout 30 >"$T_TMP/load.out" 2>&1
  local st=$?
  sed 's/^/    /' "$T_TMP/load.out"
  [ $st = 0 ] || { dump_daemon "$DIR"; fail "handshake_load ended with $st"; }
}

get_lists_all_peers() {
  local n
  n=$(uapi_get "$SOCK" | grep -c '^public_key=')
  [ "$n" = "$PEERS" ] || fail "get lists $n peers, want $PEERS"
}

threads_bounded() {
  local t
  t=$(proc_status "$DPID" Threads)
  echo "    threads with $PEERS peers after the handshakes: $t"
  [ "$t" -le "$THREAD_BOUND" ] || fail "$t threads, bound $THREAD_BOUND"
}

# Silent connections and one stopped inside an operation: a get on a new
# connection is still answered.
idle_connections_do_not_block() {
  local pids=() i
  for i in 1 2 3 4 5; do
    timeout 20 socat UNIX-CONNECT:"$SOCK" EXEC:"sleep 15" >/dev/null 2>&1 &
    pids+=($!)
  done
  timeout 20 socat UNIX-CONNECT:"$SOCK" SYSTEM:"printf 'set=1\\nfwmark=0\\n'; sleep 15" >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  local ok=0
  daemon_answers "$DIR" && ok=1
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  [ $ok = 1 ] || fail "no answer while other connections were idle"
}

sigterm_exits_zero() {
  local t0 t1
  t0=$(date +%s%N)
  stop_daemon "$DAEMON_PID"
  t1=$(date +%s%N)
  echo "    SIGTERM with $PEERS peers: status $STOP_STATUS after $(( (t1 - t0) / 1000000 )) ms"
  [ "$STOP_STATUS" = 0 ] || { dump_daemon "$DIR"; fail "exit status $STOP_STATUS"; }
}

if run_check "daemon starts" start; then
  run_check "$PEERS peers configured, $ACTIVE handshake and carry an echo" peers_handshake
  run_check "get lists all $PEERS peers" get_lists_all_peers
  run_check "thread count within the bound" threads_bounded
  run_check "idle control connections do not block others" idle_connections_do_not_block
  run_check "SIGTERM exits 0" sigterm_exits_zero
fi
finish
