# Shell helpers of the pipe benches: one tunnel between two daemons, the
# pipe's server in one namespace and its client in the other, in UDP or pipe
# mode. Source after tests/e2e/lib.sh, with TERVANED set (and KEYGEN, when
# no tervane-keygen lies beside it).

PAIR_PORT_SRV=51822 PAIR_PORT_CLI=51823
PAIR_PASSWORD=$(head -c 64 /dev/urandom | tr -dc 'a-z0-9' | head -c 21)

# pair_start NS_SRV NS_CLI DIR [ENV...]: a daemon in each namespace (state
# in DIR/srv and DIR/cli), 10.79.0.1 on the server's TUN and 10.79.0.2 on the
# client's; sets PAIR_PID_SRV, PAIR_PID_CLI, PAIR_SOCK_SRV, PAIR_SOCK_CLI and
# the keys PAIR_PUB_SRV, PAIR_PUB_CLI.
pair_start() {
  local ns_srv=$1 ns_cli=$2 dir=$3 priv_srv priv_cli; shift 3
  local keygen=${KEYGEN:-$(dirname "$TERVANED")/tervane-keygen}
  { read -r priv_srv; read -r PAIR_PUB_SRV; } < <("$keygen")
  { read -r priv_cli; read -r PAIR_PUB_CLI; } < <("$keygen")
  start_daemon "$dir/srv" "$ns_srv" "$@" TERVANE_PRIVATE_KEY="$priv_srv" TERVANE_LISTEN_PORT=$PAIR_PORT_SRV \
    TERVANE_LOG_LEVEL=error TERVANE_PIPE_PASSWORD="$PAIR_PASSWORD"
  PAIR_PID_SRV=$DAEMON_PID
  start_daemon "$dir/cli" "$ns_cli" "$@" TERVANE_PRIVATE_KEY="$priv_cli" TERVANE_LISTEN_PORT=$PAIR_PORT_CLI \
    TERVANE_LOG_LEVEL=error TERVANE_PIPE_PASSWORD="$PAIR_PASSWORD"
  PAIR_PID_CLI=$DAEMON_PID
  wait_daemon_ready "$dir/srv" && wait_daemon_ready "$dir/cli" || return 1
  PAIR_SOCK_SRV=$dir/srv/sock/utun9.sock PAIR_SOCK_CLI=$dir/cli/sock/utun9.sock
  ip -n "$ns_srv" addr add 10.79.0.1/24 dev utun9 && ip -n "$ns_srv" link set utun9 up &&
    ip -n "$ns_cli" addr add 10.79.0.2/24 dev utun9 && ip -n "$ns_cli" link set utun9 up
}

# pair_client_conf MODE: the client's configuration lines for "udp" or
# "pipe" mode (escaped as uapi_set takes them); the listen_port line rebinds
# the client, which starts its pipe afresh.
pair_client_conf() {
  local tcp=false
  [ "$1" = pipe ] && tcp=true
  printf '%s' "is_tcp=$tcp\nis_server=false\nserver_ip_port=192.0.2.1:$PAIR_PORT_SRV\nlisten_port=$PAIR_PORT_CLI\nreplace_peers=true\npublic_key=$PAIR_PUB_SRV\nendpoint=192.0.2.1:$PAIR_PORT_SRV\nallowed_ip=10.79.0.1/32\n"
}

# pair_mode NS_CLI MODE: both daemons get their peer afresh in "udp" or
# "pipe" mode (the listen_port line rebinds the server, which starts or stops
# its pipe); returns once a ping crosses.
pair_mode() {
  local tcp=false
  [ "$2" = pipe ] && tcp=true
  uapi_set "$PAIR_SOCK_SRV" "is_tcp=$tcp\nis_server=true\nlisten_port=$PAIR_PORT_SRV\nreplace_peers=true\npublic_key=$PAIR_PUB_CLI\nendpoint=192.0.2.2:$PAIR_PORT_CLI\nallowed_ip=10.79.0.2/32\n" &&
    uapi_set "$PAIR_SOCK_CLI" "$(pair_client_conf "$2")" &&
    wait_until 20 ip netns exec "$1" ping -c 1 -W 1 10.79.0.1
}
