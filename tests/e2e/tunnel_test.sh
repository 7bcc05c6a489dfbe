#!/usr/bin/env bash
# End-to-end tunnel test: two daemons in two network namespaces joined by a
# veth pair, configured through their control sockets, carrying pings and a
# TCP transfer through the tunnel, in plain and obfuscated form.
#
# Usage: tunnel_test.sh TERVANED TERVANE_KEYGEN
# Needs root, iproute2, socat, ping, tcpdump, ethtool, sha256sum and python3.
# Addresses: the veth uses 192.0.2.0/24, the tunnel 10.77.0.0/24 and
# fd77::/64, all inside the namespaces created here.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

TERVANED=$(realpath "${1:?usage: tunnel_test.sh TERVANED TERVANE_KEYGEN}")
KEYGEN=$(realpath "${2:?usage: tunnel_test.sh TERVANED TERVANE_KEYGEN}")
require_tools ip socat ping tcpdump ethtool sha256sum python3 timeout

NS_A=tva$T_ID
NS_B=tvb$T_ID
VETH_A=tva$T_ID
VETH_B=tvb$T_ID
UNDERLAY_A=192.0.2.1
UNDERLAY_B=192.0.2.2
TUN_A4=10.77.0.1
TUN_B4=10.77.0.2
TUN_A6=fd77::1
TUN_B6=fd77::2
PORT=51820
OBF="jc=3\njmin=10\njmax=30\ns1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\n"
# Same sizes, other message types: nothing the other side accepts.
OBF_OTHER="jc=3\njmin=10\njmax=30\ns1=11\ns2=22\nh1=133\nh2=144\nh3=155\nh4=166\n"

{ read -r PRIV_A; read -r PUB_A; } < <("$KEYGEN")
{ read -r PRIV_B; read -r PUB_B; } < <("$KEYGEN")

setup_network() {
  new_netns "$NS_A" && new_netns "$NS_B" || return 1
  ip link add "$VETH_A" netns "$NS_A" type veth peer name "$VETH_B" netns "$NS_B" || return 1
  ip -n "$NS_A" addr add "$UNDERLAY_A/24" dev "$VETH_A"
  ip -n "$NS_B" addr add "$UNDERLAY_B/24" dev "$VETH_B"
  ip -n "$NS_A" link set "$VETH_A" up
  ip -n "$NS_B" link set "$VETH_B" up
}

# start_pair NAME DEVICE_LINES_A DEVICE_LINES_B: fresh daemons in both
# namespaces, each configured with its peer and its tunnel addresses. The
# device lines (obfuscation) go before the peer section. Sets DIR_A, DIR_B,
# SOCK_A, SOCK_B, PID_A, PID_B. With CAPTURE set, tcpdump records the
# underlay from before the first handshake (CAPTURE_FILE, CAPTURE_PID).
start_pair() {
  local name=$1 dev_a=$2 dev_b=$3
  stop_pair
  DIR_A=$T_TMP/$name/a DIR_B=$T_TMP/$name/b
  start_daemon "$DIR_A" "$NS_A" TERVANE_PRIVATE_KEY="$PRIV_A" TERVANE_LISTEN_PORT=$PORT
  PID_A=$DAEMON_PID
  start_daemon "$DIR_B" "$NS_B" TERVANE_PRIVATE_KEY="$PRIV_B" TERVANE_LISTEN_PORT=$PORT
  PID_B=$DAEMON_PID
  SOCK_A=$DIR_A/sock/utun9.sock SOCK_B=$DIR_B/sock/utun9.sock
  wait_daemon_ready "$DIR_A" && wait_daemon_ready "$DIR_B" || return 1
  if [ -n "${CAPTURE:-}" ]; then
    # The daemons send runs of datagrams as one segmented send, and a veth
    # carries those whole; with the veth's UDP segmentation off the kernel
    # cuts them before the capture point, so tcpdump sees what a real wire
    # would carry.
    ip netns exec "$NS_A" ethtool -K "$VETH_A" tx-udp-segmentation off >/dev/null &&
      ip netns exec "$NS_B" ethtool -K "$VETH_B" tx-udp-segmentation off >/dev/null || return 1
    CAPTURE_FILE=$T_TMP/$name/underlay.pcap
    ip netns exec "$NS_A" tcpdump -i "$VETH_A" -n -U -w "$CAPTURE_FILE" udp port $PORT \
      2>"$T_TMP/$name/tcpdump.err" &
    CAPTURE_PID=$!
    T_PIDS+=("$CAPTURE_PID")
    wait_until 10 grep -q 'listening on' "$T_TMP/$name/tcpdump.err" || return 1
  fi
  uapi_set "$SOCK_A" "${dev_a}public_key=$PUB_B\nendpoint=$UNDERLAY_B:$PORT\nallowed_ip=$TUN_B4/32\nallowed_ip=$TUN_B6/128\n" ||
    return 1
  uapi_set "$SOCK_B" "${dev_b}public_key=$PUB_A\nendpoint=$UNDERLAY_A:$PORT\nallowed_ip=$TUN_A4/32\nallowed_ip=$TUN_A6/128\n" ||
    return 1
  address_tun "$NS_A" "$TUN_A4" "$TUN_A6" && address_tun "$NS_B" "$TUN_B4" "$TUN_B6"
}

address_tun() {
  ip -n "$1" addr replace "$2/24" dev utun9 &&
    ip -n "$1" -6 addr replace "$3/64" dev utun9 nodad &&
    ip -n "$1" link set utun9 up
}

stop_pair() {
  [ -n "${PID_A:-}" ] && stop_daemon "$PID_A"
  [ -n "${PID_B:-}" ] && stop_daemon "$PID_B"
  PID_A="" PID_B=""
}

ping_ok() { ip netns exec "$1" ping -c 1 -W 1 "$2"; }

# wait_ping NS ADDR: the first ping may wait for the handshake.
wait_ping() {
  wait_until 15 ping_ok "$1" "$2" || fail "no ping reply from $2 in $1 within 15 s"
}

check_start_pair() {
  start_pair "$@" || { dump_daemon "$DIR_A"; dump_daemon "$DIR_B"; return 1; }
}

check_ping_v4() {
  wait_ping "$NS_A" "$TUN_B4" && wait_ping "$NS_B" "$TUN_A4" &&
    ip netns exec "$NS_A" ping -c 5 -i 0.2 -W 1 -q "$TUN_B4" >/dev/null ||
    fail "IPv4 pings through the tunnel were lost"
}

check_ping_v6() {
  wait_ping "$NS_A" "$TUN_B6" && wait_ping "$NS_B" "$TUN_A6"
}

check_tcp_transfer() { tcp_transfer "$NS_A" "$NS_B" "$TUN_B4" "$1"; }

check_counters() {
  local out
  out=$(uapi_get "$SOCK_A")
  local tx rx state try
  tx=$(awk -F= '$1=="tx_bytes"{print $2}' <<<"$out")
  rx=$(awk -F= '$1=="rx_bytes"{print $2}' <<<"$out")
  state=$(awk -F= '$1=="state"{print $2}' <<<"$out")
  try=$(awk -F= '$1=="try_num"{print $2}' <<<"$out")
  [ "${tx:-0}" -gt 1000000 ] || { fail "tx_bytes=$tx after the transfer"; return 1; }
  [ "${rx:-0}" -gt 0 ] || { fail "rx_bytes=$rx"; return 1; }
  [ "$state" = connected ] || { fail "state=$state, want connected"; return 1; }
  [[ "$try" =~ ^[0-9]+$ ]] || { fail "try_num=$try"; return 1; }
  grep -qx 'errno=0' <<<"$out" || fail "get did not end with errno=0"
}

# Roaming: A moves to another source port; B learns it from A's traffic.
check_roaming() {
  uapi_set "$SOCK_A" "listen_port=$((PORT + 10))\n" || { fail "listen_port change refused"; return 1; }
  wait_ping "$NS_A" "$TUN_B4" || return 1
  local ep
  ep=$(get_value "$SOCK_B" endpoint)
  [ "$ep" = "$UNDERLAY_A:$((PORT + 10))" ] || fail "B's endpoint for A is $ep, want $UNDERLAY_A:$((PORT + 10))"
}

# The interface goes down and up again; the engine follows and traffic
# resumes (IPv6 addresses are flushed on down, so they are set again).
check_link_down_up() {
  ip -n "$NS_A" link set utun9 down || return 1
  ping_ok "$NS_A" "$TUN_B4" >/dev/null 2>&1 && { fail "ping passed on a down link"; return 1; }
  ip -n "$NS_A" link set utun9 up || return 1
  address_tun "$NS_A" "$TUN_A4" "$TUN_A6" || return 1
  kill -0 "$PID_A" || { fail "daemon A died"; return 1; }
  wait_ping "$NS_A" "$TUN_B4" && wait_ping "$NS_A" "$TUN_B6"
}

# A removes its peer while a ping flood runs: traffic stops, the daemon
# keeps serving.
check_peer_removed() {
  ip netns exec "$NS_A" ping -i 0.01 -c 3000 -q "$TUN_B4" >/dev/null 2>&1 &
  local flood=$!
  sleep 1
  uapi_set "$SOCK_A" "public_key=$PUB_B\nremove=true\n" || { kill $flood; fail "remove refused"; return 1; }
  kill $flood 2>/dev/null; wait $flood 2>/dev/null
  kill -0 "$PID_A" || { fail "daemon A died"; return 1; }
  uapi_get "$SOCK_A" | grep -q '^public_key=' && { fail "peer still listed after remove"; return 1; }
  ip netns exec "$NS_A" ping -c 2 -W 1 -q "$TUN_B4" >/dev/null 2>&1 && { fail "ping passed without a peer"; return 1; }
  return 0
}

check_capture() {
  kill -INT "$CAPTURE_PID"; wait "$CAPTURE_PID" 2>/dev/null
  python3 "$here/check_capture.py" "$CAPTURE_FILE" $PORT 3 10 30 11 22 33 44 55 66
}

# Mismatched message types: no handshake completes, the try counter grows.
# One packet starts the handshake and then only the retransmission timer
# sends initiations: with steady traffic the send path starts fresh
# (non-retry) initiations that compete with the timer.
try_num_above() { [ "$(get_value "$SOCK_A" try_num)" -gt "$1" ]; }
check_mismatch() {
  ping_ok "$NS_A" "$TUN_B4" >/dev/null 2>&1 && { fail "traffic passed with mismatched types"; return 1; }
  wait_until 15 try_num_above 0 ||
    { fail "try_num never rose above 0; get: $(uapi_get "$SOCK_A" | tr '\n' ' ')"; return 1; }
  local first
  first=$(get_value "$SOCK_A" try_num)
  wait_until 15 try_num_above "$first" ||
    { fail "try_num stayed at $first; get: $(uapi_get "$SOCK_A" | tr '\n' ' ')"; return 1; }
  ping_ok "$NS_A" "$TUN_B4" >/dev/null 2>&1 && { fail "traffic passed with mismatched types"; return 1; }
  local state
  state=$(get_value "$SOCK_A" state)
  [ "$state" = connecting ] || fail "state=$state, want connecting"
}

run_check "network setup" setup_network || finish

run_check "plain: daemons start and take their configuration" check_start_pair plain "" ""
if [ "$T_FAILED" = 0 ]; then
  run_check "plain: IPv4 ping both ways" check_ping_v4
  run_check "plain: IPv6 ping both ways" check_ping_v6
  run_check "plain: 16 MiB TCP transfer intact" check_tcp_transfer 16
  run_check "plain: counters and state in get" check_counters
  run_check "plain: roaming to a new source port" check_roaming
  run_check "plain: link down and up" check_link_down_up
  run_check "plain: peer removed during traffic" check_peer_removed
fi

failed_before=$T_FAILED
CAPTURE=1 run_check "obfuscated: daemons start" check_start_pair obf "$OBF" "$OBF"
if [ "$T_FAILED" = "$failed_before" ]; then
  run_check "obfuscated: IPv4 ping both ways" check_ping_v4
  run_check "obfuscated: 4 MiB TCP transfer intact" check_tcp_transfer 4
  run_check "obfuscated: wire format in the capture" check_capture
fi

failed_before=$T_FAILED
run_check "mismatched: daemons start" check_start_pair mismatch "$OBF" "$OBF_OTHER"
if [ "$T_FAILED" = "$failed_before" ]; then
  run_check "mismatched: no traffic, try counter grows" check_mismatch
fi
stop_pair
finish
