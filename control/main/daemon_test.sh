#!/usr/bin/env bash
# Process tests of tervaned: start-up, control socket, HTTP service, log file,
# orderly shut-down on SIGTERM and SIGINT, and the exit statuses of the
# failures, each daemon inside a network namespace created here.
#
# Usage: daemon_test.sh TERVANED TERVANE_KEYGEN
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/e2e/lib.sh"

TERVANED=$(realpath "${1:?usage: daemon_test.sh TERVANED TERVANE_KEYGEN}")
KEYGEN=$(realpath "${2:?usage: daemon_test.sh TERVANED TERVANE_KEYGEN}")
require_tools ip socat curl timeout python3

NS=tvd$T_ID

# in_order FILE TEXT...: every TEXT occurs as a whole line, in this order.
in_order() {
  local file=$1; shift
  python3 - "$file" "$@" <<'EOF'
import sys
lines = open(sys.argv[1], encoding='utf-8', errors='replace').read().splitlines()
pos = 0
for want in sys.argv[2:]:
    while pos < len(lines) and lines[pos] != want:
        pos += 1
    if pos == len(lines):
        print('    missing (in order): %r' % want)
        sys.exit(1)
    pos += 1
EOF
}

check_start_and_serve() {
  local dir=$T_TMP/serve
  mkdir -p "$dir/logs"
  printf 'previous run\n' >"$dir/logs/tervane.log"
  start_daemon "$dir" "$NS"
  SERVE_DIR=$dir SERVE_PID=$DAEMON_PID
  wait_daemon_ready "$dir" || return 1

  ip -n "$NS" link show utun9 | grep -q 'mtu 1280 ' ||
    { fail "utun9 with MTU 1280 missing: $(ip -n "$NS" link show utun9 2>&1)"; return 1; }

  local out
  out=$(printf 'get=1\n\n' | timeout 10 socat -t 1 - UNIX-CONNECT:"$dir/sock/utun9.sock")
  [ "$(grep -v '^$' <<<"$out" | tail -n 1)" = errno=0 ] || { fail "get answered: $out"; return 1; }
  grep -qx 'listen_port=51822' <<<"$out" || { fail "no listen_port=51822 in: $out"; return 1; }
  # No key configured: no public key reported.
  grep -q '^_public_key=' <<<"$out" && { fail "a public key without a private key: $out"; return 1; }

  local code
  code=$(ip netns exec "$NS" curl -s -o "$dir/index.html" -w '%{http_code}' --max-time 10 http://127.0.0.1:8080/)
  [ "$code" = 200 ] || { fail "GET / answered $code"; return 1; }
  out=$(ip netns exec "$NS" curl -s --max-time 10 http://127.0.0.1:8080/api/getwg)
  grep -q '"listen_port": "51822"' <<<"$out" || { fail "/api/getwg answered: $out"; return 1; }
}

# A page whose name resolves to 127.0.0.1 (DNS rebinding) sends its own name
# in Host and Origin: refused, for reading and for writing, and nothing
# changes.
check_foreign_host() {
  local dir=$SERVE_DIR code body url
  body='{"interface":{"private_key":"","listen_port":"51822","addresses":"10.99.0.6"},
         "peer":{"public_key":"","allowed_ip":"0.0.0.0/1","endpoint":"198.51.100.66:51820"}}'
  for url in /api/getwg /; do
    code=$(ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
      -H 'Host: evil.example:8080' "http://127.0.0.1:8080$url")
    [ "$code" = 403 ] || { fail "GET $url with a foreign Host answered $code"; return 1; }
  done
  code=$(ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST \
    -H 'Host: evil.example:8080' -H 'Origin: http://evil.example:8080' -H 'Content-Type: application/json' \
    --data-binary "$body" http://127.0.0.1:8080/api/setwg)
  [ "$code" = 403 ] || { fail "POST with a foreign Host answered $code"; return 1; }
  sleep 0.5
  uapi_get "$dir/sock/utun9.sock" | grep -q '^public_key=' && { fail "a peer was configured"; return 1; }
  ip -n "$NS" -4 addr show dev utun9 | grep -q 10.99.0.6 && { fail "utun9 was addressed"; return 1; }
  grep -q 'Received WG config' "$dir/logs/tervane.log" && { fail "the request reached the API"; return 1; }
  # Its own names still answer.
  code=$(ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://localhost:8080/api/getwg)
  [ "$code" = 200 ] || fail "GET via localhost answered $code"
}

check_sigterm_exit() {
  stop_daemon "$SERVE_PID" TERM
  local status=$STOP_STATUS
  [ "$status" = 0 ] || { fail "exit status $status after SIGTERM"; dump_daemon "$SERVE_DIR"; return 1; }
  # The serving task prints its line while the entry goes on: either order.
  in_order "$SERVE_DIR/stdout" "Listening on 127.0.0.1:8080 ..." "Shutting down..." "✅ Exit cleanly." &&
    in_order "$SERVE_DIR/stdout" "Press Ctrl+C to stop" "Shutting down..." ||
    { dump_daemon "$SERVE_DIR"; return 1; }
  [ "$(head -n 1 "$SERVE_DIR/logs/tervane.log")" = "previous run" ] ||
    fail "the existing log was not appended to"
  ip -n "$NS" link show utun9 >/dev/null 2>&1 && fail "utun9 outlived the daemon"
  # Nothing was applied, so nothing is restored and nothing fails.
  if grep -q '❌' "$SERVE_DIR/stdout"; then
    fail "exit without apply reported a failure"
    dump_daemon "$SERVE_DIR"
    return 1
  fi
  return 0
}

# post_config ENDPOINT: one apply request as the console sends it; prints
# the HTTP status.
post_config() {
  local body
  body=$(printf '{"interface":{"private_key":"%s","listen_port":"51822","addresses":"10.99.0.6"},"peer":{"public_key":"%s","persistent_keepalive":"25","allowed_ip":"0.0.0.0/0","endpoint":"%s"}}' \
    "$APPLY_PRIV" "$APPLY_PEER" "$1")
  ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST \
    -H 'Content-Type: application/json' --data-binary "$body" http://127.0.0.1:8080/api/setwg
}

# at_least_applied DIR N: the log shows N finished applies.
at_least_applied() { [ "$(grep -c '✅ Configuration applied' "$1/logs/tervane.log")" -ge "$2" ]; }

# Two quick saves end in the state of the second; SIGTERM right after a
# save leaves the route table as it was found.
check_applies_in_order_and_exit_restores() {
  # An uplink with a default route, as a host has one.
  ip -n "$NS" link add uplink0 type veth peer name uplink1 || return 1
  ip -n "$NS" addr add 10.200.0.2/24 dev uplink0
  ip -n "$NS" link set uplink0 up
  ip -n "$NS" link set uplink1 up
  ip -n "$NS" route add default via 10.200.0.1 || return 1
  applies_and_exit
  local status=$?
  [ -n "$APPLY_PID" ] && kill -0 "$APPLY_PID" 2>/dev/null && stop_daemon "$APPLY_PID" KILL
  ip -n "$NS" route del default 2>/dev/null
  ip -n "$NS" link del uplink0 2>/dev/null
  return $status
}

applies_and_exit() {
  local dir=$T_TMP/apply before after routes
  { read -r APPLY_PRIV; read -r _; } < <("$KEYGEN")
  { read -r _; read -r APPLY_PEER; } < <("$KEYGEN")
  before=$(ip -n "$NS" -4 route)
  start_daemon "$dir" "$NS"
  local pid=$DAEMON_PID
  APPLY_PID=$pid
  wait_daemon_ready "$dir" || return 1
  [ "$(post_config 203.0.113.5:51820)" = 200 ] || { fail "first save refused"; return 1; }
  [ "$(post_config 198.51.100.7:51820)" = 200 ] || { fail "second save refused"; return 1; }
  wait_until 30 at_least_applied "$dir" 2 || { fail "two applies did not finish"; dump_daemon "$dir"; return 1; }
  routes=$(ip -n "$NS" -4 route)
  grep -q '^198.51.100.7 via 10.200.0.1' <<<"$routes" || { fail "no host route to the second endpoint: $routes"; return 1; }
  grep -q '203.0.113.5' <<<"$routes" && { fail "the first endpoint's route stayed: $routes"; return 1; }
  grep -q '^0.0.0.0/1 dev utun9' <<<"$routes" || { fail "no tunnel route: $routes"; return 1; }
  local ep
  ep=$(get_value "$dir/sock/utun9.sock" endpoint)
  [ "$ep" = 198.51.100.7:51820 ] || { fail "engine endpoint $ep"; return 1; }

  [ "$(post_config 203.0.113.9:51820)" = 200 ] || { fail "third save refused"; return 1; }
  stop_daemon "$pid" TERM
  [ "$STOP_STATUS" = 0 ] || { fail "exit status $STOP_STATUS after SIGTERM"; dump_daemon "$dir"; return 1; }
  after=$(ip -n "$NS" -4 route)
  [ "$after" = "$before" ] || { fail "routes at exit: $after; at start: $before"; dump_daemon "$dir"; return 1; }
}

# port_taken DIR SS_ARGS BOUND OUTPUT TEXT BLOCKER...: while BLOCKER (run in
# the namespace) holds a port (`ss SS_ARGS` shows BOUND), the start ends
# within 20 s with status 1, OUTPUT (stdout or stderr) holds TEXT, and no
# interface or control socket is left behind.
port_taken() {
  local dir=$1 ss_args=$2 bound=$3 output=$4 want=$5
  shift 5
  ip netns exec "$NS" "$@" &
  local blocker=$!
  T_PIDS+=("$blocker")
  wait_until 5 ip netns exec "$NS" sh -c "ss $ss_args | grep -q '$bound'" || { fail "blocker did not bind"; return 1; }
  mkdir -p "$dir/logs" "$dir/sock"
  (cd "$dir" && exec ip netns exec "$NS" env TERVANE_SOCKET_DIR="$dir/sock" TERVANE_STATE_DIR="$dir/state" timeout 20 "$TERVANED") \
    >"$dir/stdout" 2>"$dir/stderr" </dev/null
  local status=$?
  kill "$blocker" 2>/dev/null; wait "$blocker" 2>/dev/null
  [ "$status" = 1 ] || { fail "exit status $status, want 1"; dump_daemon "$dir"; return 1; }
  grep -q -- "$want" "$dir/$output" || { fail "no line naming the port in $output"; dump_daemon "$dir"; return 1; }
  ip -n "$NS" link show utun9 >/dev/null 2>&1 && { fail "utun9 was left behind"; return 1; }
  [ -z "$(ls -A "$dir/sock")" ] || { fail "left in the socket directory: $(ls "$dir/sock")"; return 1; }
}

check_http_port_taken() {
  port_taken "$T_TMP/port-taken" -ltn '127.0.0.1:8080 ' stdout '^HTTP server error: listen tcp 127.0.0.1:8080: bind: ' \
    socat TCP-LISTEN:8080,bind=127.0.0.1,reuseaddr,fork /dev/null
}

check_udp_port_taken() {
  port_taken "$T_TMP/udp-taken" -lun ':51822 ' stderr \
    'Failed to create WireGuard manager: cannot bring utun9 up on UDP port 51822: ' socat -u UDP4-RECV:51822 /dev/null
}

# --help and --version print and exit 0 without touching the host; an
# unknown argument exits 2; without root the start says so and exits 1.
check_command_line() {
  local out status
  out=$(ip netns exec "$NS" "$TERVANED" --help)
  status=$?
  [ "$status" = 0 ] || { fail "--help exit status $status"; return 1; }
  grep -q 'TERVANE_LISTEN_PORT .*\[51822\]' <<<"$out" || { fail "--help without the settings: $out"; return 1; }
  out=$(ip netns exec "$NS" "$TERVANED" --version)
  status=$?
  [ "$status" = 0 ] && grep -qE '^tervaned [0-9]+\.[0-9]+' <<<"$out" || { fail "--version: $status $out"; return 1; }
  ip netns exec "$NS" "$TERVANED" --bogus >/dev/null 2>&1
  status=$?
  [ "$status" = 2 ] || { fail "--bogus exit status $status, want 2"; return 1; }
  [ "$(ip -n "$NS" -o link show | wc -l)" = 1 ] || { fail "links after the command line: $(ip -n "$NS" -o link show)"; return 1; }
  out=$(cd "$T_TMP" && ip netns exec "$NS" setpriv --reuid=65534 --regid=65534 --clear-groups "$TERVANED" 2>&1)
  status=$?
  [ "$status" = 1 ] && grep -q 'needs root' <<<"$out" || { fail "unprivileged start: $status $out"; return 1; }
}

# Under a service manager: READY=1 once the control socket and HTTP
# answer, STOPPING=1 at the end; with standard error on the journal the
# lines carry priorities and no time stamps, while the file keeps them.
check_service_manager() {
  local dir=$T_TMP/managed
  mkdir -p "$dir"
  socat -u UNIX-RECV:"$dir/notify.sock" OPEN:"$dir/notices",creat,append &
  T_PIDS+=("$!")
  wait_until 5 test -S "$dir/notify.sock" || { fail "no notify socket"; return 1; }
  : >"$dir/stderr"
  start_daemon "$dir" "$NS" NOTIFY_SOCKET="$dir/notify.sock" JOURNAL_STREAM="$(stat -c %d:%i "$dir/stderr")"
  local pid=$DAEMON_PID
  wait_until 15 grep -qx READY=1 "$dir/notices" || { fail "no READY=1"; dump_daemon "$dir"; return 1; }
  daemon_answers "$dir" || { fail "READY=1 before the control socket answers"; return 1; }
  [ "$(ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8080/api/getwg)" = 200 ] ||
    { fail "READY=1 before HTTP answers"; return 1; }
  stop_daemon "$pid" TERM
  [ "$STOP_STATUS" = 0 ] || { fail "exit status $STOP_STATUS"; return 1; }
  # Datagrams carry no newline: the notices run together in the file.
  wait_until 5 grep -q STOPPING=1 "$dir/notices" || { fail "no STOPPING=1"; return 1; }
  grep -q '^<6>' "$dir/stderr" || { fail "no info line with its priority: $(head -3 "$dir/stderr")"; return 1; }
  grep -vE '^<[0-7]>' "$dir/stderr" | grep -q . && { fail "a journal line without a priority: $(grep -vE '^<[0-7]>' "$dir/stderr" | head -3)"; return 1; }
  grep -qE '^<[0-7]>[0-9]{4}/[0-9]{2}/[0-9]{2} ' "$dir/stderr" && { fail "journal lines carry a time stamp"; return 1; }
  grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \[INFO\] ' "$dir/logs/tervane.log" || fail "the file lost its stamps"
}

# Standard output and standard error are pipes nobody reads (a paused
# terminal): status requests are answered while the log is busy, SIGTERM
# still ends the daemon within 5 s, and a value holding a line break and a
# made-up log line stays inside its own line.
check_blocked_output() {
  local dir=$T_TMP/blocked i code ok=0
  mkdir -p "$dir/logs" "$dir/sock"
  mkfifo "$dir/out.fifo" "$dir/err.fifo"
  # Held open for reading here, and never read.
  exec 7<>"$dir/out.fifo" 8<>"$dir/err.fifo"
  (cd "$dir" && exec ip netns exec "$NS" env TERVANE_SOCKET_DIR="$dir/sock" TERVANE_STATE_DIR="$dir/state" "$TERVANED") \
    >"$dir/out.fifo" 2>"$dir/err.fifo" </dev/null &
  local pid=$!
  T_PIDS+=("$pid")
  wait_until 15 daemon_answers "$dir" || { fail "daemon did not answer"; exec 7<&- 8<&-; return 1; }
  # Each apply is logged with its 8 KB value, then refused for the line
  # break in its key: 40 of them are far more than a pipe holds.
  python3 - "$dir/body.json" <<'PY'
import json, sys
fake = "wg0\n2026/12/18 14:05:09 [INFO] \u2705 Configuration applied\n" + "x" * 8000
body = {"interface": {"interface_name": fake, "listen_port": "51822", "addresses": "10.99.0.6"},
        "peer": {"public_key": "abc\ndef", "allowed_ip": "0.0.0.0/1", "endpoint": "198.51.100.66:51820"}}
open(sys.argv[1], "w").write(json.dumps(body))
PY
  for i in $(seq 40); do
    ip netns exec "$NS" curl -s -o /dev/null --max-time 2 -X POST -H 'Content-Type: application/json' \
      --data-binary @"$dir/body.json" http://127.0.0.1:8080/api/setwg
  done
  for i in $(seq 5); do
    code=$(ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:8080/api/getwg)
    [ "$code" = 200 ] || { fail "status request $i answered '$code' with the output blocked"; ok=1; }
  done
  daemon_answers "$dir" || { fail "the control socket does not answer with the output blocked"; ok=1; }
  kill -TERM "$pid"
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "SIGTERM did not end the daemon within 5 s with its output blocked"
    kill -KILL "$pid"
    ok=1
  fi
  wait "$pid" 2>/dev/null
  exec 7<&- 8<&-
  grep -q 'Received WG config: .*InterfaceName:wg0\\n2026/12/18' "$dir/logs/tervane.log" ||
    { fail "the applies were not logged with the break escaped"; ok=1; }
  grep -q '^2026/12/18 14:05:09 \[INFO\] ✅ Configuration applied' "$dir/logs/tervane.log" &&
    { fail "a logged value forged a line"; ok=1; }
  return $ok
}

# The log directory is missing: a line on standard error, logging goes on on
# standard output, and nothing is created.
check_missing_log_dir() {
  local dir=$T_TMP/nolog
  mkdir -p "$dir/sock"
  (cd "$dir" && exec ip netns exec "$NS" env TERVANE_SOCKET_DIR="$dir/sock" TERVANE_STATE_DIR="$dir/state" "$TERVANED") \
    >"$dir/stdout" 2>"$dir/stderr" </dev/null &
  local pid=$!
  T_PIDS+=("$pid")
  wait_daemon_ready "$dir" || return 1
  stop_daemon "$pid" TERM
  local status=$STOP_STATUS
  [ "$status" = 0 ] || { fail "exit status $status"; return 1; }
  grep -q '无法打开日志文件 logs/tervane.log，使用stdout: ' "$dir/stderr" ||
    { fail "no log-file line on stderr"; dump_daemon "$dir"; return 1; }
  [ -e "$dir/logs" ] && fail "the logs directory was created"
  return 0
}

# A configured private key shows as its public key, and the secret appears
# in none of the daemon's outputs.
check_private_key_kept_secret() {
  local dir=$T_TMP/key priv pub
  { read -r priv; read -r pub; } < <("$KEYGEN")
  start_daemon "$dir" "$NS" TERVANE_PRIVATE_KEY="$priv" TERVANE_LOG_LEVEL=debug
  local pid=$DAEMON_PID
  wait_daemon_ready "$dir" || return 1
  local got
  got=$(get_value "$dir/sock/utun9.sock" _public_key)
  [ "$got" = "$pub" ] || { fail "_public_key=$got, want $pub"; return 1; }
  ip netns exec "$NS" curl -s --max-time 10 http://127.0.0.1:8080/api/getwg >"$dir/getwg.json"
  uapi_get "$dir/sock/utun9.sock" >"$dir/get.txt"
  stop_daemon "$pid" TERM
  if grep -rqF -- "$priv" "$dir"/stdout "$dir"/stderr "$dir"/logs "$dir"/getwg.json "$dir"/get.txt; then
    fail "the private key appears in the daemon's output"
    return 1
  fi
}

# The control socket's file is deleted: its service ends, the daemon and
# its HTTP service keep running.
check_socket_deleted() {
  local dir=$T_TMP/sockdel
  start_daemon "$dir" "$NS"
  local pid=$DAEMON_PID
  wait_daemon_ready "$dir" || return 1
  rm -f "$dir/sock/utun9.sock"
  sleep 0.5
  kill -0 "$pid" || { fail "daemon ended when its socket file was deleted"; return 1; }
  local out
  out=$(ip netns exec "$NS" curl -s --max-time 10 http://127.0.0.1:8080/api/getwg)
  grep -q '"listen_port": "51822"' <<<"$out" || { fail "/api/getwg answered: $out"; return 1; }
  stop_daemon "$pid" TERM
  local status=$STOP_STATUS
  [ "$status" = 0 ] || fail "exit status $status"
}

# The control socket cannot be served: status 255 with the engine's line.
check_socket_dir_unusable() {
  local dir=$T_TMP/nosockdir
  mkdir -p "$dir/logs"
  (cd "$dir" && exec ip netns exec "$NS" env TERVANE_SOCKET_DIR=/dev/null/sock TERVANE_STATE_DIR="$dir/state" timeout 30 "$TERVANED") \
    >"$dir/stdout" 2>"$dir/stderr" </dev/null
  local status=$?
  [ "$status" = 255 ] || { fail "exit status $status, want 255"; dump_daemon "$dir"; return 1; }
  grep -q 'Failed to listen on uapi socket: ' "$dir/stderr" || { fail "no uapi line"; dump_daemon "$dir"; return 1; }
}

# Malformed settings, one of every variable: status 1 and a message naming
# the variable, before anything is created.
check_malformed_settings() {
  local dir=$T_TMP/bad ok=0 entry var status
  mkdir -p "$dir"
  local table=(
    TERVANE_LOG_FILE=$'logs/a\nb'
    TERVANE_LOG_LEVEL=bogus
    TERVANE_HTTP_ADDR=127.0.0.1
    TERVANE_IFNAME=tun0
    TERVANE_MTU=abc
    TERVANE_LISTEN_PORT=70000
    TERVANE_PRIVATE_KEY=short
    TERVANE_PIPE_PASSWORD=$'a\nb'
    TERVANE_SOCKET_DIR=
    TERVANE_BIND_BATCH=abc
    TERVANE_TUN_OFFLOAD=7
    TERVANE_LANES=x
    TERVANE_METRICS_ADDR=9586
  )
  for entry in "${table[@]}"; do
    var=${entry%%=*}
    (cd "$dir" && exec ip netns exec "$NS" env TERVANE_SOCKET_DIR="$dir/sock" TERVANE_STATE_DIR="$dir/state" "$entry" timeout 30 "$TERVANED") \
      >"$dir/stdout" 2>"$dir/stderr" </dev/null
    status=$?
    if [ "$status" != 1 ] || ! grep -q "$var" "$dir/stderr"; then
      fail "$entry: status $status, stderr: $(cat "$dir/stderr")"
      ok=1
    fi
  done
  [ -e "$dir/sock" ] && { fail "a malformed setting still created the socket directory"; ok=1; }
  ip -n "$NS" link show | grep -q utun && { fail "a malformed setting still created an interface"; ok=1; }
  return $ok
}

# socket_named_utunN DIR: the socket directory holds utun<N>.sock.
socket_named_utunN() { ls "$1/sock" | grep -qE '^utun[0-9]+\.sock$'; }

# TERVANE_IFNAME=utun: the kernel picks the name; the socket uses it.
check_kernel_picked_name() {
  local dir=$T_TMP/picked name
  start_daemon "$dir" "$NS" TERVANE_IFNAME=utun
  local pid=$DAEMON_PID
  wait_until 15 socket_named_utunN "$dir" || { fail "no utunN.sock: $(ls "$dir/sock")"; dump_daemon "$dir"; return 1; }
  name=$(ls "$dir/sock" | sed -n 's/^\(utun[0-9][0-9]*\)\.sock$/\1/p' | head -n 1)
  ip -n "$NS" link show "$name" >/dev/null 2>&1 || { fail "socket $name.sock names no interface"; return 1; }
  daemon_answers "$dir" "$name" || { fail "$name.sock does not answer"; return 1; }
  [ -e "$dir/sock/utun.sock" ] && { fail "a socket named after the requested name"; return 1; }
  stop_daemon "$pid" TERM
  [ "$STOP_STATUS" = 0 ] || fail "exit status $STOP_STATUS"
}

new_netns "$NS" || exit 1
run_check "--help, --version, a bogus argument, no root" check_command_line
run_check "starts, creates utun9, serves control socket and HTTP" check_start_and_serve
run_check "foreign Host refused, nothing changes" check_foreign_host
run_check "SIGTERM: exit 0, final lines, log appended" check_sigterm_exit
run_check "applies in order; SIGTERM after a save restores the routes" check_applies_in_order_and_exit_restores
run_check "TERVANE_IFNAME=utun uses the kernel's name" check_kernel_picked_name
run_check "HTTP port taken: exit 1 naming the port" check_http_port_taken
run_check "UDP port taken: exit 1 naming the port" check_udp_port_taken
run_check "service manager: READY=1, journal priorities" check_service_manager
run_check "blocked output: service answers, SIGTERM ends it, no forged line" check_blocked_output
run_check "missing log directory" check_missing_log_dir
run_check "private key stays secret" check_private_key_kept_secret
run_check "control socket file deleted" check_socket_deleted
run_check "unusable socket directory exits 255" check_socket_dir_unusable
run_check "malformed settings exit 1 naming the variable" check_malformed_settings
finish
