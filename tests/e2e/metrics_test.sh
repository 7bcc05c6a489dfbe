#!/usr/bin/env bash
# Monitoring end to end: two daemons in two network namespaces carry pings
# through their tunnel; a Prometheus server started in A's namespace scrapes
# A's /metrics and answers a query for the peer's received bytes with the
# value A's get operation reports. The operator's other views of the same
# daemon: the read-only metrics listener, `tervane show`, and the log file
# with the engine's lines, reopened after log rotation.
#
# Usage: metrics_test.sh TERVANED TERVANE_KEYGEN [TERVANE]
# Needs root, iproute2, socat, ping, curl, python3, prometheus and promtool.
# Addresses: the veth uses 192.0.2.0/24 and the tunnel 10.78.0.0/24, inside
# the namespaces created here.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

TERVANED=$(realpath "${1:?usage: metrics_test.sh TERVANED TERVANE_KEYGEN}")
KEYGEN=$(realpath "${2:?usage: metrics_test.sh TERVANED TERVANE_KEYGEN}")
TERVANE=$(realpath "${3:-$(dirname "$KEYGEN")/../cli/tervane}")
require_tools ip socat ping curl python3 prometheus promtool timeout

NS_A=tma$T_ID
NS_B=tmb$T_ID
PORT=51820
{ read -r PRIV_A; read -r PUB_A; } < <("$KEYGEN")
{ read -r PRIV_B; read -r PUB_B; } < <("$KEYGEN")
DIR_A=$T_TMP/a DIR_B=$T_TMP/b
SOCK_A=$DIR_A/sock/utun9.sock SOCK_B=$DIR_B/sock/utun9.sock
METRICS=http://127.0.0.1:8080/metrics
METRICS_ONLY=http://127.0.0.1:9586
PROM=http://127.0.0.1:9090

in_a() { ip netns exec "$NS_A" "$@"; }

setup() {
  new_veth_pair "$NS_A" "$NS_B" || return 1
  start_daemon "$DIR_A" "$NS_A" TERVANE_PRIVATE_KEY="$PRIV_A" TERVANE_LISTEN_PORT=$PORT \
    TERVANE_METRICS_ADDR=127.0.0.1:9586
  PID_A=$DAEMON_PID
  start_daemon "$DIR_B" "$NS_B" TERVANE_PRIVATE_KEY="$PRIV_B" TERVANE_LISTEN_PORT=$PORT
  wait_daemon_ready "$DIR_A" && wait_daemon_ready "$DIR_B" || return 1
  uapi_set "$SOCK_A" "public_key=$PUB_B\nendpoint=192.0.2.2:$PORT\nallowed_ip=10.78.0.2/32\n" &&
    uapi_set "$SOCK_B" "public_key=$PUB_A\nendpoint=192.0.2.1:$PORT\nallowed_ip=10.78.0.1/32\n" || return 1
  ip -n "$NS_A" addr add 10.78.0.1/24 dev utun9 && ip -n "$NS_A" link set utun9 up &&
    ip -n "$NS_B" addr add 10.78.0.2/24 dev utun9 && ip -n "$NS_B" link set utun9 up || return 1
  wait_until 15 in_a ping -c 1 -W 1 10.78.0.2 || { fail "no ping through the tunnel"; return 1; }
  in_a ping -c 5 -i 0.2 -W 1 -q 10.78.0.2 >/dev/null || fail "pings through the tunnel were lost"
}

# The live page passes the format's reference linter and carries the peer.
check_page() {
  local page=$T_TMP/page.txt
  in_a curl -sf -o "$page" "$METRICS" || { fail "GET /metrics failed"; return 1; }
  promtool check metrics <"$page" || { fail "promtool rejects the page"; return 1; }
  grep -q "^tervane_peer_state{public_key=\"$PUB_B\"} 2\$" "$page" ||
    { fail "no connected state for the peer: $(grep tervane_peer_state "$page")"; return 1; }
  grep -q "^tervane_peer_info{public_key=\"$PUB_B\",endpoint=\"192.0.2.2:$PORT\"} 1\$" "$page" ||
    { fail "no info series with the endpoint: $(grep tervane_peer_info "$page")"; return 1; }
  local now stamp start
  now=$(date +%s)
  stamp=$(grep -F "tervane_peer_last_handshake_timestamp_seconds{public_key=\"$PUB_B\"} " "$page" | awk '{ print $2 }')
  start=$(sed -n 's/^process_start_time_seconds //p' "$page")
  python3 -c "import sys; n, h, s = map(float, sys.argv[1:]); sys.exit(0 if s - 5 <= h <= n + 1 and n - 600 < s <= n + 1 else 1)" \
    "$now" "${stamp:-0}" "${start:-0}" || { fail "handshake at '$stamp', start at '$start', now $now"; return 1; }
  grep -qE '^tervane_build_info\{version="[0-9]+\.[0-9]+\.[0-9]+"\} 1$' "$page" || fail "no build info"
  grep -q '^tervane_handshakes_completed_total [1-9]' "$page" || fail "no completed handshake counted"
}

# The read-only listener serves /metrics and nothing that changes or shows
# the configuration.
check_metrics_only_listener() {
  local code
  in_a curl -sf -o "$T_TMP/page2.txt" "$METRICS_ONLY/metrics" || { fail "GET /metrics on the metrics listener failed"; return 1; }
  grep -q "^tervane_peer_state{public_key=\"$PUB_B\"} 2\$" "$T_TMP/page2.txt" || { fail "no peer series there"; return 1; }
  code=$(in_a curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST -H 'Content-Type: application/json' \
    --data-binary '{"interface":{},"peer":{}}' "$METRICS_ONLY/api/setwg")
  [ "$code" = 404 ] || { fail "POST /api/setwg on the metrics listener answered $code"; return 1; }
  for path in /api/getwg /; do
    code=$(in_a curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$METRICS_ONLY$path")
    [ "$code" = 404 ] || { fail "GET $path on the metrics listener answered $code"; return 1; }
  done
}

# tervane show: the interface and the connected peer with their values.
check_show() {
  local out
  out=$(TERVANE_SOCKET_DIR=$DIR_A/sock "$TERVANE" show utun9) || { fail "tervane show failed: $out"; return 1; }
  echo "$out" | sed 's/^/    /'
  local want
  for want in "interface: utun9" "  public key: $PUB_A" "  listening port: $PORT" "peer: $PUB_B" \
    "  endpoint: 192.0.2.2:$PORT" "  allowed ips: 10.78.0.2/32"; do
    grep -qxF -- "$want" <<<"$out" || { fail "no line '$want'"; return 1; }
  done
  grep -qE '^  latest handshake: ([0-9]+ (second|minute)s?(, )?)+ ago$' <<<"$out" || { fail "no latest handshake"; return 1; }
  grep -qE '^  transfer: [0-9.]+ (B|KiB|MiB) received, [0-9.]+ (B|KiB|MiB) sent$' <<<"$out" || { fail "no transfer"; return 1; }
  # Without a name: every interface in the directory, the same text.
  [ "$(TERVANE_SOCKET_DIR=$DIR_A/sock "$TERVANE" show | head -n 1)" = "interface: utun9" ] || fail "tervane show without a name"
}

# At the default level the log file holds the engine's handshake lines;
# after log rotation moved it away, SIGHUP starts a new file and the daemon
# runs on.
check_log_rotation() {
  local log=$DIR_A/logs/tervane.log
  grep -qE '^[0-9/]{10} [0-9:]{8} \[INFO\] peer\(.*\) - (Sending|Received) handshake' "$log" ||
    { fail "no engine handshake line in the log file: $(tail -n 3 "$log")"; return 1; }
  mv "$log" "$log.1"
  kill -HUP "$PID_A"
  wait_until 10 grep -q 'reopened' "$log" || { fail "no new log file after SIGHUP"; return 1; }
  kill -0 "$PID_A" || { fail "the daemon ended after SIGHUP"; return 1; }
  in_a ping -c 1 -W 2 10.78.0.2 >/dev/null || fail "no ping after SIGHUP"
}

check_no_openssl() {
  ! ldd "$TERVANED" | grep -E 'libssl\.so\.3|libcrypto\.so\.3' || fail "the daemon links OpenSSL"
}

start_prometheus() {
  mkdir -p "$T_TMP/prom"
  cat >"$T_TMP/prom/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tervane
    static_configs:
      - targets: ['127.0.0.1:8080']
EOF
  in_a prometheus --config.file="$T_TMP/prom/prometheus.yml" --storage.tsdb.path="$T_TMP/prom/data" \
    --web.listen-address=127.0.0.1:9090 >"$T_TMP/prom/log" 2>&1 &
  T_PIDS+=("$!")
  wait_until 30 in_a curl -sf "$PROM/-/ready" || { fail "prometheus not ready"; tail "$T_TMP/prom/log" >&2; return 1; }
}

# query EXPR: the value of the first result of an instant query, or nothing.
query() {
  in_a curl -sf --get "$PROM/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}

# Prometheus's latest sample of the peer's received bytes equals what the get
# operation reports (both settle once the pings have ended).
prom_matches_get() {
  local got want
  got=$(query "tervane_peer_received_bytes_total{public_key=\"$PUB_B\"}")
  want=$(get_value "$SOCK_A" rx_bytes)
  echo "prometheus: $got, get: $want"
  [ -n "$got" ] && [ "$got" = "$want" ] && [ "$want" -gt 0 ]
}
target_up() { [ "$(query 'up{job="tervane"}')" = 1 ]; }
check_prometheus_query() {
  wait_until 20 target_up ||
    { fail "the scrape target is not up: $(in_a curl -s "$PROM/api/v1/targets")"; return 1; }
  wait_until 30 prom_matches_get || fail "$(prom_matches_get)"
}

run_check "two daemons carry pings" setup || finish
run_check "the daemon links no OpenSSL" check_no_openssl
run_check "/metrics passes promtool and shows the peer" check_page
run_check "the metrics listener serves /metrics only" check_metrics_only_listener
run_check "tervane show prints the interface and the peer" check_show
run_check "the log file holds engine lines and is reopened on SIGHUP" check_log_rotation
run_check "prometheus starts" start_prometheus || finish
run_check "prometheus reports the received bytes that get reports" check_prometheus_query
finish
