#!/usr/bin/env bash
# The console's apply as a host meets it: a client daemon configured over
# HTTP, as the page does, against a server daemon in a second namespace.
# Refused saves change nothing while the tunnel carries traffic; a new peer
# key replaces the console's peer; after kill -9 a new start restores the
# default route before anything else; the saved configuration survives a
# restart and, with TERVANE_AUTOCONNECT=1, brings the tunnel back by itself.
#
# Usage: console_apply_test.sh TERVANED TERVANE_KEYGEN
# Addresses (inside the namespaces created here): veth 192.0.2.0/24, the
# server's address 198.51.100.2 behind the client's gateway 192.0.2.2, the
# tunnel 10.99.0.0/16.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

TERVANED=$(realpath "${1:?usage: console_apply_test.sh TERVANED TERVANE_KEYGEN}")
KEYGEN=$(realpath "${2:?usage: console_apply_test.sh TERVANED TERVANE_KEYGEN}")
require_tools ip socat curl ping timeout

NS_C=tvcc$T_ID
NS_S=tvcs$T_ID
SERVER=198.51.100.2
# The console's fixed obfuscation values: the server must use the same.
OBF="jc=3\njmin=10\njmax=30\ns1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\n"

{ read -r PRIV_C; read -r PUB_C; } < <("$KEYGEN")
{ read -r PRIV_S; read -r PUB_S; } < <("$KEYGEN")
{ read -r _; read -r PUB_OTHER; } < <("$KEYGEN")
DIR_C=$T_TMP/client
STATE=$DIR_C/state

setup() {
  new_veth_pair "$NS_C" "$NS_S" &&
    ip -n "$NS_S" addr add "$SERVER/32" dev lo &&
    ip -n "$NS_C" route add default via 192.0.2.2 || return 1
  ROUTES_BEFORE=$(ip -n "$NS_C" -4 route)
  start_daemon "$T_TMP/server" "$NS_S" TERVANE_PRIVATE_KEY="$PRIV_S" TERVANE_LISTEN_PORT=51820
  wait_daemon_ready "$T_TMP/server" || return 1
  uapi_set "$T_TMP/server/sock/utun9.sock" "${OBF}public_key=$PUB_C\nallowed_ip=10.99.0.6/32\n" || return 1
  ip -n "$NS_S" addr add 10.99.0.1/16 dev utun9 && ip -n "$NS_S" link set utun9 up
}

# body PUBLIC_KEY [PRIVATE_KEY [ENDPOINT [KEEPALIVE]]]: an apply as the page sends it.
body() {
  printf '{"interface":{"interface_name":"wg0","listen_port":"51822","private_key":"%s","addresses":"10.99.0.6","dns":"8.8.8.8","is_tcp":false,"is_server":false,"is_global":true},"peer":{"public_key":"%s","preshared_key":"","persistent_keepalive":"%s","allowed_ip":"10.99.0.0/16","endpoint":"%s"}}' \
    "${2-$PRIV_C}" "$1" "${4-}" "${3:-$SERVER:51820}"
}

# post BODY: prints "<status> <body>".
post() {
  ip netns exec "$NS_C" curl -s -w ' %{http_code}' --max-time 30 -X POST -H 'Content-Type: application/json' \
    --data-binary "$1" http://127.0.0.1:8080/api/setwg | awk '{ code = $NF; $NF = ""; sub(/ $/, ""); print code " " $0 }'
}

start_client() {
  start_daemon "$DIR_C" "$NS_C" "$@"
  CLIENT_PID=$DAEMON_PID
  wait_daemon_ready "$DIR_C"
}

ping_server() { ip netns exec "$NS_C" ping -c 1 -W 1 10.99.0.1; }
# The configuration as the engine reports it, without the moving counters.
engine_config() { uapi_get "$DIR_C/sock/utun9.sock" | grep -vE '^(tx_bytes|rx_bytes|try_num|state)='; }

check_apply_with_empty_keepalive() {
  start_client || return 1
  local out
  out=$(post "$(body "$PUB_S")")
  [ "$out" = '200 {"status":"ok"}' ] || { fail "apply answered: $out"; dump_daemon "$DIR_C"; return 1; }
  # Answered once in force: the tunnel carries traffic right away.
  wait_until 10 ping_server || { fail "no ping through the tunnel"; dump_daemon "$DIR_C"; return 1; }
  [ "$(get_value "$DIR_C/sock/utun9.sock" persistent_keepalive_interval)" = 0 ] || fail "keepalive not off"
  local mode
  mode=$(stat -c %a "$STATE/console-utun9.json")
  [ "$mode" = 600 ] || fail "saved configuration has mode $mode"
}

check_refusals_change_nothing() {
  local before after out case
  before=$(engine_config)
  ip netns exec "$NS_C" ping -c 15 -i 0.2 -W 1 10.99.0.1 >"$T_TMP/ping.log" 2>&1 &
  local pinger=$!
  local -a cases=(
    "public_key|$(body abcd)"
    "private_key|$(body "$PUB_S" "not-a-key")"
    "endpoint|$(body "$PUB_S" "$PRIV_C" vpn.example:99999)"
    "interface|{}"
  )
  local ok=0
  for case in "${cases[@]}"; do
    out=$(post "${case#*|}")
    case "$out" in
      "400 {\"status\":\"fail\",\"error\":\"${case%%|*}: "*) ;;
      *) fail "${case%%|*}: answered $out"; ok=1 ;;
    esac
  done
  wait "$pinger"
  after=$(engine_config)
  [ "$before" = "$after" ] || { fail "engine configuration changed: $before // $after"; ok=1; }
  grep -q ' 0% packet loss' "$T_TMP/ping.log" || { fail "pings lost during refusals: $(tail -n 2 "$T_TMP/ping.log")"; ok=1; }
  return $ok
}

check_new_peer_replaces_old() {
  local out keys
  out=$(post "$(body "$PUB_OTHER")")
  [ "$out" = '200 {"status":"ok"}' ] || { fail "apply answered: $out"; return 1; }
  keys=$(uapi_get "$DIR_C/sock/utun9.sock" | grep '^public_key=')
  [ "$keys" = "public_key=$PUB_OTHER" ] || { fail "peers after the new key: $keys"; return 1; }
  ip netns exec "$NS_C" curl -s --max-time 10 http://127.0.0.1:8080/api/getwg | grep -qF "\"public_key\": \"$PUB_OTHER\"" ||
    { fail "/api/getwg does not show the new peer"; return 1; }
  out=$(post "$(body "$PUB_S")")
  [ "$out" = '200 {"status":"ok"}' ] || { fail "apply back answered: $out"; return 1; }
  keys=$(uapi_get "$DIR_C/sock/utun9.sock" | grep '^public_key=')
  [ "$keys" = "public_key=$PUB_S" ] || { fail "peers after going back: $keys"; return 1; }
  wait_until 10 ping_server || fail "no ping after going back"
}

# The engine refuses an apply (its port is taken): the answer gives the
# engine's reason and the previous configuration is back, carrying traffic.
check_engine_failure_restores() {
  ip netns exec "$NS_C" socat -u UDP-RECV:51830 /dev/null &
  local blocker=$!
  T_PIDS+=("$blocker")
  wait_until 5 ip netns exec "$NS_C" sh -c "ss -lun | grep -q ':51830 '" || { fail "blocker did not bind"; return 1; }
  local out
  out=$(post "$(body "$PUB_S" | sed 's/"listen_port":"51822"/"listen_port":"51830"/')")
  kill "$blocker"; wait "$blocker" 2>/dev/null
  case "$out" in
    '500 {"status":"fail","error":"engine: '*'the previous configuration is back in force"}') ;;
    *) fail "apply on a taken port answered: $out"; dump_daemon "$DIR_C"; return 1 ;;
  esac
  [ "$(get_value "$DIR_C/sock/utun9.sock" listen_port)" = 51822 ] || { fail "listen_port not restored"; return 1; }
  wait_until 10 ping_server || fail "no ping after the restore"
}

default_route_back() { ip -n "$NS_C" -4 route | grep -q '^default via 192.0.2.2'; }

check_kill9_then_start_restores() {
  ip -n "$NS_C" -4 route | grep -q '^default' && { fail "no default route change to test"; return 1; }
  kill -KILL "$(daemon_pid "$CLIENT_PID")"
  wait "$CLIENT_PID" 2>/dev/null
  # What a dead daemon leaves: no default route at all.
  default_route_back && { fail "default route back without a start"; return 1; }
  [ -f "$STATE/routes-utun9" ] || { fail "no route state file left"; return 1; }
  local t0 t1
  t0=$(date +%s%N)
  start_daemon "$DIR_C" "$NS_C"
  CLIENT_PID=$DAEMON_PID
  wait_until 10 default_route_back || { fail "default route not restored"; dump_daemon "$DIR_C"; return 1; }
  t1=$(date +%s%N)
  echo "    default route back $(( (t1 - t0) / 1000000 )) ms after start"
  wait_daemon_ready "$DIR_C" || return 1
  grep -q '^Restoring host routes left by process ' "$DIR_C/stdout" || { fail "no recovery line"; return 1; }
  [ -f "$STATE/routes-utun9" ] && { fail "route state file still there"; return 1; }
  # The recovery came before the tunnel: the line precedes the listening one.
  [ "$(grep -n -m1 '^Restoring host routes' "$DIR_C/stdout" | cut -d: -f1)" -lt \
    "$(grep -n -m1 '^Listening on' "$DIR_C/stdout" | cut -d: -f1)" ] || fail "recovery was not first"
}

check_saved_configuration_and_sigterm() {
  local saved out
  saved=$(ip netns exec "$NS_C" curl -s --max-time 10 http://127.0.0.1:8080/api/loadwg)
  grep -qF "\"public_key\": \"$PUB_S\"" <<<"$saved" && grep -qF "\"endpoint\": \"$SERVER:51820\"" <<<"$saved" ||
    { fail "saved configuration: $saved"; return 1; }
  grep -qF "$PRIV_C" <<<"$saved" && { fail "the private key was sent back"; return 1; }
  grep -q '"private_key_saved": true' <<<"$saved" || { fail "no private_key_saved"; return 1; }
  # The key field left empty keeps the saved key.
  out=$(post "$(body "$PUB_S" "")")
  [ "$out" = '200 {"status":"ok"}' ] || { fail "apply with the saved key answered: $out"; return 1; }
  wait_until 10 ping_server || { fail "no ping with the saved key"; return 1; }
  stop_daemon "$CLIENT_PID" TERM
  [ "$STOP_STATUS" = 0 ] || { fail "exit status $STOP_STATUS"; return 1; }
  [ "$(ip -n "$NS_C" -4 route)" = "$ROUTES_BEFORE" ] || { fail "routes after SIGTERM: $(ip -n "$NS_C" -4 route)"; return 1; }
  [ -f "$STATE/routes-utun9" ] && fail "route state file left after SIGTERM"
  return 0
}

check_autoconnect() {
  start_client TERVANE_AUTOCONNECT=1 || return 1
  wait_until 15 ping_server || { fail "autoconnect: no traffic"; dump_daemon "$DIR_C"; return 1; }
  stop_daemon "$CLIENT_PID" TERM
  [ "$STOP_STATUS" = 0 ] || fail "exit status $STOP_STATUS"
  [ "$(ip -n "$NS_C" -4 route)" = "$ROUTES_BEFORE" ] || fail "routes after SIGTERM: $(ip -n "$NS_C" -4 route)"
}

run_check "two namespaces, server daemon" setup || finish
run_check "apply with empty keepalive: ok, in force, saved 0600" check_apply_with_empty_keepalive
run_check "refused saves name the field, change nothing, traffic goes on" check_refusals_change_nothing
run_check "a new peer key leaves exactly that peer" check_new_peer_replaces_old
run_check "engine refuses: reason answered, previous configuration back" check_engine_failure_restores
run_check "kill -9, start: default route restored first" check_kill9_then_start_restores
run_check "saved configuration without the key; SIGTERM restores" check_saved_configuration_and_sigterm
run_check "TERVANE_AUTOCONNECT=1 carries traffic without a request" check_autoconnect
finish
