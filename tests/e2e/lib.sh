# Shared helpers for the daemon's process tests. Source it from a bash test
# script; it sets up a clean-up trap that removes every namespace, process and
# temporary directory the script registered, on every exit path.
#
# Conventions: every check is a function that returns non-zero after printing
# why it failed (fail "..."); run_check records PASS/FAIL and the script ends
# with the plain "N passed, N failed" line and a matching exit status.

set -u -o pipefail

T_PASSED=0
T_FAILED=0
T_SKIPPED=0
T_NAMESPACES=()
T_PIDS=()
T_TMP=$(mktemp -d /tmp/tervane-e2e.XXXXXX)
# Short unique suffix for interface and namespace names (IFNAMSIZ is 16).
T_ID=$(printf '%05d' $(( $$ % 100000 )))

t_cleanup() {
  local pid ns
  for pid in "${T_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${T_PIDS[@]}"; do
    # Bounded: a daemon that ignores SIGTERM is killed after 5 s.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  for ns in "${T_NAMESPACES[@]}"; do
    ip netns delete "$ns" 2>/dev/null
  done
  if [ "${KEEP_TMP:-0}" = 1 ]; then
    echo "kept $T_TMP"
  else
    rm -rf "$T_TMP"
  fi
}
trap t_cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "    FAIL: $*" >&2
  return 1
}

# require_tools TOOL...: ends the script as skipped (77) when one is missing
# or when not running as root.
require_tools() {
  if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "SKIP: $t not installed"; exit 77; }
  done
}

# run_check NAME FUNCTION [ARGS...]
run_check() {
  local name=$1; shift
  echo "--- $name"
  if "$@"; then
    echo "PASS $name"
    T_PASSED=$((T_PASSED + 1))
  else
    echo "FAIL $name"
    T_FAILED=$((T_FAILED + 1))
  fi
}

# skip_check NAME REASON: a check that cannot run because an earlier one failed.
skip_check() {
  echo "SKIP $1 ($2)"
  T_SKIPPED=$((T_SKIPPED + 1))
}

# Sanitizer builds report races and memory errors on standard error and keep
# running, so the daemons' logs are searched for reports before the end.
no_sanitizer_reports() {
  local hits
  hits=$(grep -rlE 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' \
    --include=stderr "$T_TMP" 2>/dev/null)
  [ -z "$hits" ] && return 0
  local f
  for f in $hits; do
    echo "    sanitizer report in $f:" >&2
    grep -m1 -A12 -E 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$f" >&2
  done
  return 1
}

finish() {
  run_check "no sanitizer reports from the daemons" no_sanitizer_reports
  echo "$T_PASSED passed, $T_FAILED failed, $T_SKIPPED skipped"
  [ "$T_FAILED" = 0 ]
  exit $?
}

# wait_until SECONDS COMMAND...: polls every 0.2 s until COMMAND succeeds.
wait_until() {
  local limit=$1; shift
  local deadline=$(( $(date +%s%N) + limit * 1000000000 ))
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "$(date +%s%N)" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

# new_netns NAME: creates a namespace with loopback up; removed at exit.
new_netns() {
  ip netns add "$1" || return 1
  T_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

# uapi SOCKET TEXT: sends TEXT (printf %b escapes) on the control socket and
# prints the answer. The daemon keeps the connection open for more
# operations, so socat ends one second after sending.
uapi() {
  printf '%b' "$2" | timeout 10 socat -t 1 - UNIX-CONNECT:"$1"
}

uapi_get() { uapi "$1" 'get=1\n\n'; }

# uapi_set SOCKET LINES: one set operation; succeeds on "errno=0".
uapi_set() {
  local out
  out=$(uapi "$1" "set=1\n$2\n")
  case "$out" in
    *errno=0*) return 0 ;;
    *) echo "set answered: $out" >&2; return 1 ;;
  esac
}

# get_value SOCKET KEY: the last value of KEY in a get.
get_value() {
  uapi_get "$1" | awk -F= -v k="$2" '$1 == k { v = substr($0, length(k) + 2) } END { print v }'
}

# start_daemon DIR NS [VAR=VALUE...]: starts tervaned inside NS with DIR as its
# working directory (its log in DIR/logs) and control socket directory
# DIR/sock, state directory DIR/state; stdout and stderr go to DIR/stdout
# and DIR/stderr. Sets DAEMON_PID.
start_daemon() {
  local dir=$1 ns=$2; shift 2
  mkdir -p "$dir/logs" "$dir/sock"
  (cd "$dir" && exec ip netns exec "$ns" env TERVANE_SOCKET_DIR="$dir/sock" TERVANE_STATE_DIR="$dir/state" "$@" "$TERVANED") \
    >"$dir/stdout" 2>"$dir/stderr" </dev/null &
  DAEMON_PID=$!
  T_PIDS+=("$DAEMON_PID")
}

# wait_daemon_ready DIR [IFNAME]: the control socket answers a get.
daemon_answers() { uapi_get "$1/sock/${2:-utun9}.sock" | grep -qx 'errno=0'; }
wait_daemon_ready() {
  wait_until 15 daemon_answers "$1" "${2:-utun9}" || {
    echo "    daemon in $1 did not answer on its control socket; stderr:" >&2
    tail -n 20 "$1/stderr" >&2
    return 1
  }
}

# stop_daemon PID [SIGNAL]: sends SIGNAL (TERM) and waits, at most 10 s;
# sets STOP_STATUS to the exit status ("timeout" when it had to be killed).
# Not to be called in a command substitution: only this shell can wait.
stop_daemon() {
  local pid=$1 sig=${2:-TERM}
  kill -"$sig" "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    STOP_STATUS=timeout
    return
  fi
  wait "$pid"
  STOP_STATUS=$?
}

# dump_daemon DIR: the end of a daemon's output, for failure reports.
dump_daemon() {
  echo "    --- $1/stdout" >&2; tail -n 15 "$1/stdout" >&2
  echo "    --- $1/stderr" >&2; tail -n 25 "$1/stderr" >&2
}

# tcp_transfer FROM_NS TO_NS TO_ADDR MIB: a random file of MIB MiB sent over
# TCP from FROM_NS to TO_ADDR (in TO_NS) arrives intact.
tcp_transfer() {
  local from=$1 to=$2 addr=$3 mib=$4 src=$T_TMP/send.bin dst=$T_TMP/recv.bin
  head -c $((mib << 20)) /dev/urandom >"$src"
  rm -f "$dst"
  ip netns exec "$to" timeout 60 socat -u TCP-LISTEN:5001,bind="$addr",reuseaddr \
    OPEN:"$dst",creat,trunc &
  local listener=$!
  wait_until 5 ip netns exec "$to" sh -c "ss -ltn | grep -q ':5001 '" ||
    { kill "$listener"; fail "listener did not start"; return 1; }
  ip netns exec "$from" timeout 60 socat -u OPEN:"$src" TCP:"$addr":5001 ||
    { kill "$listener" 2>/dev/null; fail "sending $mib MiB failed"; return 1; }
  wait "$listener" || { fail "receiver ended with an error"; return 1; }
  local a b
  a=$(sha256sum <"$src" | cut -d' ' -f1)
  b=$(sha256sum <"$dst" | cut -d' ' -f1)
  [ "$a" = "$b" ] ||
    fail "received $(stat -c %s "$dst") bytes with sha256 $b, sent $((mib << 20)) with $a"
}

# new_veth_pair NS_1 NS_2 [CC]: two new namespaces joined by a veth pair
# named after them, 192.0.2.1/24 in NS_1 and 192.0.2.2/24 in NS_2; with CC,
# both namespaces' TCP congestion control.
new_veth_pair() {
  local ns
  new_netns "$1" && new_netns "$2" || return 1
  if [ -n "${3:-}" ]; then
    for ns in "$1" "$2"; do
      ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$3" || return 1
    done
  fi
  ip link add "$1" netns "$1" type veth peer name "$2" netns "$2" || return 1
  ip -n "$1" addr add 192.0.2.1/24 dev "$1" && ip -n "$1" link set "$1" up &&
    ip -n "$2" addr add 192.0.2.2/24 dev "$2" && ip -n "$2" link set "$2" up
}

# setup_load_net NS_DAEMON NS_LOAD: two namespaces joined by a veth pair
# (192.0.2.2 on the daemon's side, 192.0.2.1 on the other), where the whole
# 198.18.0.0/16 is local on the load side (one route, no addresses to add),
# so that a load generator can send from any address in it, and the daemon's
# side routes that net back over the veth.
setup_load_net() {
  new_veth_pair "$2" "$1" || return 1
  ip -n "$1" route add 198.18.0.0/16 via 192.0.2.1 &&
    ip -n "$2" route add local 198.18.0.0/16 dev lo
}

# usable_cpus: the processors the daemon sizes itself by (scripts/usable_cpus.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/usable_cpus.sh"

# daemon_pid PID: the tervaned process started by start_daemon as PID (which
# may be the "ip netns exec" wrapper).
daemon_pid() { pgrep -P "$1" -x tervaned || echo "$1"; }

# proc_status PID FIELD: a /proc/PID/status value (kB for memory).
proc_status() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
