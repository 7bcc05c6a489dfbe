#!/usr/bin/env bash
# End-to-end test of the tunnel carried through the TLS pipe: two daemons in
# two network namespaces joined by a veth pair on which nftables drops every
# UDP datagram, so the tunnel only works if it really travels over TCP. The
# server daemon is switched to pipe server mode and the client daemon to pipe
# client mode through their control sockets.
#
# Usage: pipe_test.sh TERVANED TERVANE_KEYGEN
# Needs root, iproute2, nft, socat, ping, curl, sha256sum.
# Addresses: the veth uses 192.0.2.0/24, the tunnel 10.78.0.0/24, all inside
# the namespaces created here.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

TERVANED=$(realpath "${1:?usage: pipe_test.sh TERVANED TERVANE_KEYGEN}")
KEYGEN=$(realpath "${2:?usage: pipe_test.sh TERVANED TERVANE_KEYGEN}")
require_tools ip nft socat ping curl sha256sum timeout ss

NS_S=tps$T_ID
NS_C=tpc$T_ID
VETH_S=tps$T_ID
VETH_C=tpc$T_ID
UNDERLAY_S=192.0.2.1
UNDERLAY_C=192.0.2.2
TUN_S=10.78.0.1
TUN_C=10.78.0.2
# The server's pipe listens on TCP with the number of its listen port.
PORT_S=51822
PORT_C=51823
PASSWORD=$(head -c 64 /dev/urandom | tr -dc 'a-z0-9' | head -c 21)

{ read -r PRIV_S; read -r PUB_S; } < <("$KEYGEN")
{ read -r PRIV_C; read -r PUB_C; } < <("$KEYGEN")
{ read -r _; read -r PUB_X; } < <("$KEYGEN")

# Drops UDP in and out of the veth of namespace $1 ($2), counting drops.
block_udp() {
  ip netns exec "$1" nft -f - <<EOF
table inet pipetest {
  chain in { type filter hook input priority 0; iifname "$2" meta l4proto udp counter drop; }
  chain out { type filter hook output priority 0; oifname "$2" meta l4proto udp counter drop; }
}
EOF
}

setup_network() {
  new_netns "$NS_S" && new_netns "$NS_C" || return 1
  ip link add "$VETH_S" netns "$NS_S" type veth peer name "$VETH_C" netns "$NS_C" || return 1
  ip -n "$NS_S" addr add "$UNDERLAY_S/24" dev "$VETH_S"
  ip -n "$NS_C" addr add "$UNDERLAY_C/24" dev "$VETH_C"
  ip -n "$NS_S" link set "$VETH_S" up
  ip -n "$NS_C" link set "$VETH_C" up
  block_udp "$NS_S" "$VETH_S" && block_udp "$NS_C" "$VETH_C" || fail "nftables rules refused"
}

address_tun() {
  ip -n "$1" addr replace "$2/24" dev utun9 && ip -n "$1" link set utun9 up
}

start_server_daemon() {
  start_daemon "$DIR_S" "$NS_S" TERVANE_PRIVATE_KEY="$PRIV_S" TERVANE_LISTEN_PORT=$PORT_S \
    TERVANE_PIPE_PASSWORD="$PASSWORD"
  PID_S=$DAEMON_PID
}

start_daemons() {
  DIR_S=$T_TMP/server DIR_C=$T_TMP/client
  start_server_daemon
  start_daemon "$DIR_C" "$NS_C" TERVANE_PRIVATE_KEY="$PRIV_C" TERVANE_LISTEN_PORT=$PORT_C \
    TERVANE_PIPE_PASSWORD="$PASSWORD"
  PID_C=$DAEMON_PID
  SOCK_S=$DIR_S/sock/utun9.sock SOCK_C=$DIR_C/sock/utun9.sock
  wait_daemon_ready "$DIR_S" && wait_daemon_ready "$DIR_C" || return 1
}

# The listen_port line makes the server's bind update, which starts its pipe.
configure_server() {
  uapi_set "$SOCK_S" "is_tcp=true\nis_server=true\nlisten_port=$PORT_S\npublic_key=$PUB_C\nallowed_ip=$TUN_C/32\n" ||
    return 1
  wait_until 10 ip netns exec "$NS_S" sh -c "ss -ltn | grep -q ':$PORT_S '" ||
    { fail "no TLS pipe listening on TCP $PORT_S"; return 1; }
}

configure() {
  configure_server || return 1
  uapi_set "$SOCK_C" "is_tcp=true\nis_server=false\nserver_ip_port=$UNDERLAY_S:$PORT_S\npublic_key=$PUB_S\nendpoint=$UNDERLAY_S:$PORT_S\nallowed_ip=$TUN_S/32\n" ||
    return 1
  local ep
  ep=$(get_value "$SOCK_C" endpoint)
  [ "$ep" = 127.0.0.1:51820 ] || { fail "client peer endpoint is $ep, want 127.0.0.1:51820"; return 1; }
  [ "$(get_value "$SOCK_C" is_tcp)" = true ] || { fail "client get does not report is_tcp=true"; return 1; }
  address_tun "$NS_S" "$TUN_S" && address_tun "$NS_C" "$TUN_C"
}

check_start() {
  { start_daemons && configure; } || { dump_daemon "$DIR_S"; dump_daemon "$DIR_C"; return 1; }
}

ping_ok() { ip netns exec "$1" ping -c 1 -W 1 "$2"; }
wait_ping() {
  wait_until 20 ping_ok "$1" "$2" || fail "no ping reply from $2 in $1 within 20 s"
}

check_ping() {
  wait_ping "$NS_C" "$TUN_S" && wait_ping "$NS_S" "$TUN_C" &&
    ip netns exec "$NS_C" ping -c 5 -i 0.2 -W 1 -q "$TUN_S" >/dev/null ||
    { fail "pings through the pipe were lost"; return 1; }
  # The server's engine sees the client by the address of its connection.
  local ep
  ep=$(get_value "$SOCK_S" endpoint)
  [[ "$ep" == "$UNDERLAY_C":* ]] || fail "server sees the client at $ep, want $UNDERLAY_C:port"
}

# udp_sockets NS: the UDP sockets open in NS.
udp_sockets() { ip netns exec "$1" ss -uanH | wc -l; }

# In pipe mode the engine hands its datagrams to the pipe directly: no UDP
# socket on either side, on the loopback or anywhere.
check_no_udp_sockets() {
  local s c
  s=$(udp_sockets "$NS_S") c=$(udp_sockets "$NS_C")
  [ "$s" = 0 ] && [ "$c" = 0 ] ||
    fail "UDP sockets in pipe mode: server $s, client $c: $(ip netns exec "$NS_S" ss -uan; ip netns exec "$NS_C" ss -uan)"
}

# UDP on the underlay was really dropped, so the traffic above went by TCP.
check_udp_blocked() {
  ip netns exec "$NS_C" nft list chain inet pipetest out | grep -q 'counter packets [1-9]' ||
    { ip netns exec "$NS_C" socat -u - UDP:$UNDERLAY_S:$PORT_S <<<probe 2>/dev/null;
      ip netns exec "$NS_C" nft list chain inet pipetest out | grep -q 'counter packets [1-9]'; } ||
    fail "the UDP drop rule never matched"
}

check_tcp_transfer() { tcp_transfer "$NS_C" "$NS_S" "$TUN_S" "$1"; }

# A prober without the password gets the refusing web server's page.
check_probe() {
  local body=$T_TMP/probe.html code
  code=$(ip netns exec "$NS_C" curl -k -s -m 10 -o "$body" -w '%{http_code}' \
    "https://$UNDERLAY_S:$PORT_S/") || true
  [ "$code" = 403 ] || { fail "curl got HTTP status $code, want 403"; return 1; }
  grep -q '<center><h1>403 Forbidden</h1></center>' "$body" && grep -q 'nginx' "$body" ||
    fail "403 body: $(head -c 300 "$body")"
}

starts() { grep -c "$2" "$1/stderr"; }

# The server's link goes down and up: the device follows, a new pipe starts
# on the same TCP port and traffic resumes.
check_server_down_up() {
  local before
  before=$(starts "$DIR_S" 'Starting TLS pipe server mode')
  ip -n "$NS_S" link set utun9 down || return 1
  wait_until 10 sh -c "! ip netns exec $NS_S ss -ltn | grep -q ':$PORT_S '" ||
    { fail "the pipe still listens while the device is down"; return 1; }
  ip -n "$NS_S" link set utun9 up && address_tun "$NS_S" "$TUN_S" || return 1
  wait_until 10 ip netns exec "$NS_S" sh -c "ss -ltn | grep -q ':$PORT_S '" ||
    { fail "no new pipe after the device came up"; return 1; }
  [ "$(starts "$DIR_S" 'Starting TLS pipe server mode')" -gt "$before" ] ||
    { fail "no new server-side pipe start logged"; return 1; }
  wait_ping "$NS_C" "$TUN_S"
}

# A second peer on the client takes over the pipe; the first peer's traffic
# goes on through the new one.
check_second_peer() {
  local before
  before=$(starts "$DIR_C" 'Starting TLS pipe client mode')
  uapi_set "$SOCK_C" "public_key=$PUB_X\nallowed_ip=10.78.0.99/32\n" || return 1
  [ "$(starts "$DIR_C" 'Starting TLS pipe client mode')" -gt "$before" ] ||
    { fail "the second peer started no pipe"; return 1; }
  kill -0 "$PID_C" || { fail "client daemon died"; return 1; }
  wait_ping "$NS_C" "$TUN_S"
}

# The server daemon goes away and a new one comes up on the same port; the
# client daemon is not touched: its pipe dials again (with back-off, one log
# line per series of failures) and carries the tunnel as soon as the server
# is back.
check_server_restart() {
  stop_daemon "$PID_S"
  # Traffic while the server is away: the client keeps retrying.
  ip netns exec "$NS_C" ping -c 10 -i 0.2 -W 1 -q "$TUN_S" >/dev/null 2>&1
  start_server_daemon
  wait_daemon_ready "$DIR_S" && configure_server && address_tun "$NS_S" "$TUN_S" ||
    { dump_daemon "$DIR_S"; return 1; }
  wait_ping "$NS_C" "$TUN_S" || { dump_daemon "$DIR_C"; return 1; }
  local lines
  lines=$(grep -c 'failed to connect to' "$DIR_C/stderr")
  [ "$lines" -le 5 ] || fail "the client logged $lines connect failures, want one per series"
}

# A UDP flood from the client's tunnel address, far beyond what the pipe
# carries, for a bounded time; afterwards both daemons still carry traffic.
check_flood() {
  ip netns exec "$NS_S" timeout 12 socat -u UDP-RECV:9,bind="$TUN_S" /dev/null &
  local sink=$!
  sleep 0.3
  for _ in 1 2 3 4; do
    ip netns exec "$NS_C" timeout 8 socat -u -b 1300 /dev/zero UDP-SENDTO:"$TUN_S":9 2>/dev/null &
  done
  wait_until 15 sh -c "! pgrep -f 'UDP-SENDTO:$TUN_S:9' >/dev/null"
  kill "$sink" 2>/dev/null
  wait "$sink" 2>/dev/null
  kill -0 "$PID_S" && kill -0 "$PID_C" || { fail "a daemon died in the flood"; return 1; }
  wait_ping "$NS_C" "$TUN_S" && wait_ping "$NS_S" "$TUN_C" && check_tcp_transfer 1
}

# to_udp / to_pipe: switch both running daemons. The underlay lets UDP
# through only while the tunnel is in UDP mode. The client's pipe starts with
# its peer, so the client gets its peer afresh.
to_udp() {
  ip netns exec "$NS_S" nft delete table inet pipetest && ip netns exec "$NS_C" nft delete table inet pipetest &&
    uapi_set "$SOCK_S" "is_tcp=false\nlisten_port=$PORT_S\n" &&
    uapi_set "$SOCK_C" "is_tcp=false\nlisten_port=$PORT_C\nreplace_peers=true\npublic_key=$PUB_S\nendpoint=$UNDERLAY_S:$PORT_S\nallowed_ip=$TUN_S/32\n"
}
to_pipe() {
  block_udp "$NS_S" "$VETH_S" && block_udp "$NS_C" "$VETH_C" && configure_server &&
    uapi_set "$SOCK_C" "is_tcp=true\nlisten_port=$PORT_C\nreplace_peers=true\npublic_key=$PUB_S\nendpoint=$UNDERLAY_S:$PORT_S\nallowed_ip=$TUN_S/32\n"
}

# A running tunnel goes from the pipe to UDP and back while pings flow: each
# mode carries a TCP transfer, UDP mode has its sockets and pipe mode none,
# and the pings kept getting through across the switches.
check_switch_modes() {
  ip netns exec "$NS_C" ping -i 0.1 -W 1 "$TUN_S" >"$T_TMP/switch_ping.txt" 2>&1 &
  local pinger=$!
  { to_udp && wait_ping "$NS_C" "$TUN_S" && check_tcp_transfer 1 &&
    [ "$(udp_sockets "$NS_S")" -gt 0 ] && [ "$(get_value "$SOCK_S" is_tcp)" = false ] &&
    ! ip netns exec "$NS_S" ss -ltn | grep -q ":$PORT_S "; } ||
    { fail "no traffic, or the pipe still runs, after the switch to UDP mode"; kill "$pinger"; return 1; }
  { to_pipe && wait_ping "$NS_C" "$TUN_S" && check_tcp_transfer 1 && check_no_udp_sockets; } ||
    { fail "no traffic after the switch back to pipe mode"; kill "$pinger"; return 1; }
  sleep 1
  kill -INT "$pinger"
  wait "$pinger"
  local got
  got=$(grep -c 'bytes from' "$T_TMP/switch_ping.txt")
  [ "$got" -ge 10 ] || fail "only $got pings answered across the switches"
}

run_check "network setup, UDP blocked on the veth" setup_network || finish
run_check "daemons start and switch to pipe mode" check_start
if [ "$T_FAILED" = 0 ]; then
  run_check "ping both ways through the pipe" check_ping
  run_check "underlay UDP is dropped" check_udp_blocked
  run_check "no UDP socket on either side in pipe mode" check_no_udp_sockets
  run_check "4 MiB TCP transfer intact" check_tcp_transfer 4
  run_check "probe without password gets 403" check_probe
  run_check "server device down and up: new pipe, traffic resumes" check_server_down_up
  run_check "second client peer replaces the client pipe" check_second_peer
  run_check "UDP flood through the pipe, traffic goes on" check_flood
  run_check "server daemon restarted, client untouched, traffic resumes" check_server_restart
  run_check "running tunnel switched pipe -> UDP -> pipe with pings flowing" check_switch_modes
else
  skip_check "traffic checks" "daemons did not start"
fi
finish
