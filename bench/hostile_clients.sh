#!/usr/bin/env bash
# Hostile clients against daemons as the README starts them, each binary in
# the same run (before/after figures side by side):
#   - 150 connections trickle a POST body (Content-Length 100000, and 60000
#     which is under the apply's limit) one byte a second while 5 status
#     requests are timed: how many are answered within 2 s;
#   - 64 connections send a 16 MiB body with a foreign Host while the
#     daemon's RSS is sampled from /proc: peak and 2 s later, over idle;
#   - 300 connections finish TLS to the pipe server and stay silent while 5
#     new clients fetch the probe page (within 3 s) and the pipe client is
#     restarted and pings through the tunnel (received of 70).
# Run by hand as root:
#
#   bench/hostile_clients.sh BUILD_DIR [OTHER_TERVANED...]
#
# Two namespaces joined by a veth (192.0.2.0/24), daemon A the pipe server,
# B the pipe client, the tunnel on 10.79.0.0/24; the HTTP attacks run on A's
# loopback. Everything is removed at exit.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
source "$here/pair.sh"

build=$(cd "${1:?usage: hostile_clients.sh BUILD_DIR [OTHER_TERVANED...]}" && pwd)
shift
KEYGEN=$build/control/main/tervane-keygen
binaries=("$build/control/main/tervaned")
for b in "$@"; do binaries+=("$(realpath "$b")"); done
require_tools ip socat curl python3 ping timeout
ulimit -n "$(ulimit -Hn)"
echo "nproc=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg)"

run_one() {
  TERVANED=$1
  local tag=$2
  local NS_A=hca$tag$T_ID NS_B=hcb$tag$T_ID
  new_veth_pair "$NS_A" "$NS_B" && pair_start "$NS_A" "$NS_B" "$T_TMP/$tag" || return 1
  local pid_a
  pid_a=$(daemon_pid "$PAIR_PID_SRV")
  local hc="python3 $here/hostile_clients.py"

  echo "== $TERVANED"
  ip netns exec "$NS_A" $hc trickle 127.0.0.1 8080 150 100000
  ip netns exec "$NS_A" $hc trickle 127.0.0.1 8080 150 60000
  ip netns exec "$NS_A" $hc bodies 127.0.0.1 8080 64 16 "$pid_a"

  # Pipe mode: A serves TLS on 51822, B's client dials it.
  pair_mode "$NS_B" pipe || { echo "pipe mode did not come up"; return 1; }
  # During the attack: B's pipe client starts afresh (the listen_port line
  # rebinds it), then 70 pings.
  cat >"$T_TMP/restart-$tag.sh" <<EOS
printf '%b' "set=1\n$(pair_client_conf pipe)\n" | timeout 10 socat -t 1 - UNIX-CONNECT:$PAIR_SOCK_CLI >/dev/null
echo "pipe_client_restarted pings_received=\$(ping -c 70 -i 0.1 -W 1 10.79.0.1 | grep -c 'bytes from')/70"
EOS
  ip netns exec "$NS_B" $hc silent 192.0.2.1 51822 300 https://192.0.2.1:51822/ "bash $T_TMP/restart-$tag.sh"
}

i=0
for b in "${binaries[@]}"; do
  run_one "$b" "$i" || echo "run with $b failed"
  for pid in "${T_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sleep 1
  i=$((i + 1))
done
