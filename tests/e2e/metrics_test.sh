#!/usr/bin/env bash
# Monitoring end to end: two daemons in two network namespaces carry pings
# through their tunnel; a Prometheus server started in A's namespace scrapes
# A's /metrics and answers a query for the peer's received bytes with the
# value A's get operation reports.
#
# Usage: metrics_test.sh TERVANED TERVANE_KEYGEN
# Needs root, iproute2, socat, ping, curl, python3, prometheus and promtool.
# Addresses: the veth uses 192.0.2.0/24 and the tunnel 10.78.0.0/24, inside
# the namespaces created here.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

TERVANED=$(realpath "${1:?usage: metrics_test.sh TERVANED TERVANE_KEYGEN}")
KEYGEN=$(realpath "${2:?usage: metrics_test.sh TERVANED TERVANE_KEYGEN}")
require_tools ip socat ping curl python3 prometheus promtool timeout

NS_A=tma$T_ID
NS_B=tmb$T_ID
PORT=51820
{ read -r PRIV_A; read -r PUB_A; } < <("$KEYGEN")
{ read -r PRIV_B; read -r PUB_B; } < <("$KEYGEN")
DIR_A=$T_TMP/a DIR_B=$T_TMP/b
SOCK_A=$DIR_A/sock/utun9.sock SOCK_B=$DIR_B/sock/utun9.sock
METRICS=http://127.0.0.1:8080/metrics
PROM=http://127.0.0.1:9090

in_a() { ip netns exec "$NS_A" "$@"; }

setup() {
  new_netns "$NS_A" && new_netns "$NS_B" || return 1
  ip link add "$NS_A" netns "$NS_A" type veth peer name "$NS_B" netns "$NS_B" || return 1
  ip -n "$NS_A" addr add 192.0.2.1/24 dev "$NS_A" && ip -n "$NS_A" link set "$NS_A" up &&
    ip -n "$NS_B" addr add 192.0.2.2/24 dev "$NS_B" && ip -n "$NS_B" link set "$NS_B" up || return 1
  start_daemon "$DIR_A" "$NS_A" TERVANE_PRIVATE_KEY="$PRIV_A" TERVANE_LISTEN_PORT=$PORT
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
  grep -q "^tervane_peer_state{public_key=\"$PUB_B\",endpoint=\"192.0.2.2:$PORT\"} 2\$" "$page" ||
    { fail "no connected state for the peer: $(grep tervane_peer_state "$page")"; return 1; }
  grep -q '^tervane_handshakes_completed_total [1-9]' "$page" || fail "no completed handshake counted"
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
run_check "prometheus starts" start_prometheus || finish
run_check "prometheus reports the received bytes that get reports" check_prometheus_query
finish
