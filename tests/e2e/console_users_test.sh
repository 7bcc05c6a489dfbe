#!/usr/bin/env bash
# Local users end to end: a daemon started with TERVANE_CONSOLE_USERS=root
# refuses the API to a real unprivileged user's curl (403, nothing applied)
# and serves root's status request and apply.
#
# Usage: console_users_test.sh TERVANED TERVANE_KEYGEN
# Needs root, iproute2, socat, curl and setpriv (util-linux), and the user
# "nobody". Everything runs in a network namespace created here.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

TERVANED=$(realpath "${1:?usage: console_users_test.sh TERVANED TERVANE_KEYGEN}")
KEYGEN=$(realpath "${2:?usage: console_users_test.sh TERVANED TERVANE_KEYGEN}")
require_tools ip socat curl setpriv timeout
id nobody >/dev/null 2>&1 || { echo "SKIP: no user nobody"; exit 77; }

NS=tcu$T_ID
DIR=$T_TMP/d
SOCK=$DIR/sock/utun9.sock
API=http://127.0.0.1:8080/api
{ read -r PRIV; read -r _; } < <("$KEYGEN")
{ read -r _; read -r PUB_PEER; } < <("$KEYGEN")
BODY='{"interface":{"listen_port":"51822","private_key":"'$PRIV'","addresses":"10.77.0.2"},"peer":{"public_key":"'$PUB_PEER'","allowed_ip":"10.77.0.1/32","endpoint":"192.0.2.1:51822","persistent_keepalive":"25"}}'

# status_of [setpriv args...] -- curl args...: the HTTP status curl got.
status_of() {
  local pre=()
  while [ "$1" != -- ]; do pre+=("$1"); shift; done
  shift
  ip netns exec "$NS" "${pre[@]}" curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"
}
as_nobody=(setpriv --reuid nobody --regid nogroup --clear-groups)

start() {
  new_netns "$NS" || return 1
  start_daemon "$DIR" "$NS" TERVANE_CONSOLE_USERS=root TERVANE_LOG_LEVEL=info
  wait_daemon_ready "$DIR" || return 1
  wait_until 10 ip netns exec "$NS" curl -sf -o /dev/null "$API/getwg" || { fail "no HTTP service"; return 1; }
}

other_user_refused() {
  local s
  s=$(status_of "${as_nobody[@]}" -- "$API/getwg")
  [ "$s" = 403 ] || { fail "nobody's status request answered $s"; return 1; }
  s=$(status_of "${as_nobody[@]}" -- -X POST -H 'Content-Type: application/json' --data-binary "$BODY" "$API/setwg")
  [ "$s" = 403 ] || { fail "nobody's apply answered $s"; return 1; }
  sleep 1
  ! uapi_get "$SOCK" | grep -q '^public_key=' || fail "the engine got a peer from nobody's apply"
  # The administrator learns of it, in one line for both refusals.
  local lines
  lines=$(grep -c "refused local user $(id -u nobody)" "$DIR/logs/tervane.log")
  [ "$lines" = 1 ] || fail "expected one log line for nobody's refusals, found $lines"
}

root_served() {
  local s
  s=$(status_of -- "$API/getwg")
  [ "$s" = 200 ] || { fail "root's status request answered $s"; return 1; }
  s=$(status_of -- -X POST -H 'Content-Type: application/json' --data-binary "$BODY" "$API/setwg")
  [ "$s" = 200 ] || { fail "root's apply answered $s"; return 1; }
  wait_until 10 sh -c "printf 'get=1\n\n' | timeout 5 socat -t 1 - UNIX-CONNECT:$SOCK | grep -q '^public_key='" ||
    fail "root's apply did not reach the engine"
}

if run_check "daemon starts with TERVANE_CONSOLE_USERS=root" start; then
  run_check "another local user gets 403 and changes nothing" other_user_refused
  run_check "root's status request and apply are served" root_served
fi
finish
