# Shared by the flood test and bench/flood.sh (source lib.sh first): a
# server daemon with two client daemons and a flooder, each in a namespace
# of its own, linked to the server by a veth pair each:
#
#   FL_C  client with an established tunnel   192.0.3.1 -- 192.0.3.2  server
#   FL_L  late peer, handshakes during floods 192.0.4.1 -- 192.0.4.2  FL_S
#   FL_F  flooder (spoofed 198.18.0.0/16)     192.0.2.1 -- 192.0.2.2
#
# The tunnel is 10.88.0.0/24: server .1, client .2, late peer .3. The whole
# 198.18.0.0/16 is local in FL_F and routed there from FL_S, so replies to
# the spoofed addresses come back to the flooder. Needs TERVANED and KEYGEN.

FL_S=fls$T_ID FL_C=flc$T_ID FL_L=fll$T_ID FL_F=flf$T_ID
FL_PORT=51820
FL_SERVER_TUN=10.88.0.1 FL_CLIENT_TUN=10.88.0.2 FL_LATE_TUN=10.88.0.3

# fl_link NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair with a /24 each.
fl_link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || return 1
  ip -n "$1" addr add "$3/24" dev "$2" && ip -n "$1" link set "$2" up &&
    ip -n "$4" addr add "$6/24" dev "$5" && ip -n "$4" link set "$5" up
}

flood_net() {
  local ns
  for ns in "$FL_S" "$FL_C" "$FL_L" "$FL_F"; do new_netns "$ns" || return 1; done
  fl_link "$FL_S" "fsf$T_ID" 192.0.2.2 "$FL_F" "ff$T_ID" 192.0.2.1 &&
    fl_link "$FL_S" "fsc$T_ID" 192.0.3.2 "$FL_C" "fc$T_ID" 192.0.3.1 &&
    fl_link "$FL_S" "fsl$T_ID" 192.0.4.2 "$FL_L" "fl$T_ID" 192.0.4.1 &&
    ip -n "$FL_S" route add 198.18.0.0/16 via 192.0.2.1 &&
    ip -n "$FL_F" route add local 198.18.0.0/16 dev lo
}

fl_address_tun() { ip -n "$1" addr replace "$2/24" dev utun9 && ip -n "$1" link set utun9 up; }

# flood_daemons DIR: starts the three daemons (sets FL_PID_S, FL_PID_C,
# FL_PID_L, FL_SOCK_*, FL_PUB_S, FL_PUB_L, FL_DIR_S), configures the
# server with both clients and the client with the server, and brings the
# established tunnel up with one ping. The late peer knows nothing yet
# (late_handshake configures it).
flood_daemons() {
  local dir=$1 priv_c pub_c priv_s priv_l
  { read -r priv_s; read -r FL_PUB_S; } < <("$KEYGEN")
  { read -r priv_c; read -r pub_c; } < <("$KEYGEN")
  { read -r priv_l; read -r FL_PUB_L; } < <("$KEYGEN")
  FL_DIR_S=$dir/server
  start_daemon "$FL_DIR_S" "$FL_S" TERVANE_PRIVATE_KEY="$priv_s" TERVANE_LISTEN_PORT=$FL_PORT TERVANE_LOG_LEVEL=error
  FL_PID_S=$DAEMON_PID
  start_daemon "$dir/client" "$FL_C" TERVANE_PRIVATE_KEY="$priv_c" TERVANE_LISTEN_PORT=$FL_PORT TERVANE_LOG_LEVEL=error
  FL_PID_C=$DAEMON_PID
  start_daemon "$dir/late" "$FL_L" TERVANE_PRIVATE_KEY="$priv_l" TERVANE_LISTEN_PORT=$FL_PORT TERVANE_LOG_LEVEL=error
  FL_PID_L=$DAEMON_PID
  FL_SOCK_S=$FL_DIR_S/sock/utun9.sock FL_SOCK_C=$dir/client/sock/utun9.sock FL_SOCK_L=$dir/late/sock/utun9.sock
  wait_daemon_ready "$FL_DIR_S" && wait_daemon_ready "$dir/client" && wait_daemon_ready "$dir/late" || return 1
  uapi_set "$FL_SOCK_S" "public_key=$pub_c\nallowed_ip=$FL_CLIENT_TUN/32\npublic_key=$FL_PUB_L\nallowed_ip=$FL_LATE_TUN/32\n" &&
    uapi_set "$FL_SOCK_C" "public_key=$FL_PUB_S\nendpoint=192.0.3.2:$FL_PORT\nallowed_ip=$FL_SERVER_TUN/32\n" &&
    fl_address_tun "$FL_S" "$FL_SERVER_TUN" && fl_address_tun "$FL_C" "$FL_CLIENT_TUN" &&
    fl_address_tun "$FL_L" "$FL_LATE_TUN" || return 1
  wait_until 10 ip netns exec "$FL_C" ping -c 1 -W 1 "$FL_SERVER_TUN"
}

# start_flood MAC1 SECONDS [FLOOD OPTIONS...]: the flood tool in FL_F
# towards the server, in the background (FLOOD_PID; output in
# $T_TMP/flood.out).
start_flood() {
  local mac1=$1 secs=$2; shift 2
  local mac
  mac=$(ip -n "$FL_S" -o link show "fsf$T_ID" | sed -E 's/.*link\/ether ([0-9a-f:]+).*/\1/')
  ip netns exec "$FL_F" "$FLOOD" --dev "ff$T_ID" --dst-mac "$mac" --dst 192.0.2.2:$FL_PORT \
    --server-key "$FL_PUB_S" --mac1 "$mac1" --duration "$secs" "$@" >"$T_TMP/flood.out" 2>&1 &
  FLOOD_PID=$!
  T_PIDS+=("$FLOOD_PID")
}

# stop_flood: ends the flood early and waits for its figures.
stop_flood() {
  kill -INT "$FLOOD_PID" 2>/dev/null
  wait "$FLOOD_PID"
}

# late_handshake LIMIT_S: (re)configures the late peer with the server and
# sends it traffic; prints the milliseconds until its handshake completed,
# or "timeout" after LIMIT_S seconds. The peer is removed afterwards, so
# the next call starts a handshake of its own.
late_handshake() {
  local limit=$1 t0 t1 hs
  uapi_set "$FL_SOCK_L" "public_key=$FL_PUB_S\nremove=true\n" >/dev/null 2>&1
  t0=$(date +%s%N)
  uapi_set "$FL_SOCK_L" "public_key=$FL_PUB_S\nendpoint=192.0.4.2:$FL_PORT\nallowed_ip=$FL_SERVER_TUN/32\n" || return 1
  # Traffic starts the handshake; pings keep coming meanwhile.
  ip netns exec "$FL_L" timeout "$limit" ping -q -i 0.2 -W 1 "$FL_SERVER_TUN" >/dev/null 2>&1 &
  local pinger=$!
  while :; do
    # The response it consumed is the first thing counted in rx_bytes
    # (cookie replies are not).
    hs=$(get_value "$FL_SOCK_L" rx_bytes)
    if [ -n "$hs" ] && [ "$hs" != 0 ]; then
      t1=$(date +%s%N)
      echo $(( (t1 - t0) / 1000000 ))
      break
    fi
    if [ $(( $(date +%s%N) - t0 )) -ge $(( limit * 1000000000 )) ]; then
      echo timeout
      break
    fi
    sleep 0.05
  done
  kill "$pinger" 2>/dev/null
  wait "$pinger" 2>/dev/null
  return 0
}

# ping_figures NS ADDR COUNT: COUNT pings 50 ms apart; prints
# "LOSS_PERCENT MEDIAN_MS" (median over the replies; "-" without any).
ping_figures() {
  local times k
  times=$(ip netns exec "$1" ping -n -i 0.05 -W 1 -c "$3" "$2" 2>/dev/null |
    sed -nE 's/.*time=([0-9.]+).*/\1/p' | sort -n)
  k=$(grep -c . <<<"$times")
  if [ "$k" = 0 ]; then echo "100 -"; return; fi
  awk -v n="$3" -v k="$k" '{ t[NR] = $1 }
    END { m = (k % 2) ? t[(k + 1) / 2] : (t[k / 2] + t[k / 2 + 1]) / 2; printf "%.0f %.3f\n", (n - k) * 100 / n, m }' \
    <<<"$times"
}
