#!/usr/bin/env bash
# What many configured peers cost the daemon: for each peer count, a fresh
# daemon in its own network namespace gets one set operation with that many
# peers (an endpoint and one allowed IP each) on its control socket; printed
# are the time of that set, of one get, the daemon's threads and resident
# memory (from /proc) before the set, after it and after the get, and how
# long SIGTERM takes to end it (and its exit status). Run by hand as root:
#
#   bench/uapi_scale.sh BUILD_DIR [PEERS...]        (default: 0 2000 10000)
#
# The anchor is the empty daemon of the same run (the 0 row).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"

build=$(cd "${1:?usage: uapi_scale.sh BUILD_DIR [PEERS...]}" && pwd)
shift
counts=("$@")
[ ${#counts[@]} = 0 ] && counts=(0 2000 10000)
TERVANED=$build/control/main/tervaned
KEYGEN=$build/control/main/tervane-keygen
require_tools ip python3 timeout
[ -x "$TERVANED" ] || { echo "no $TERVANED"; exit 1; }
{ read -r PRIV; read -r _; } < <("$KEYGEN")

# client.py SOCKET FILE: sends FILE as it is, reads through the status line
# and its empty line, prints "seconds bytes_received status_line".
cat >"$T_TMP/client.py" <<'EOF'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
t0 = time.monotonic()
s.sendall(data)
chunks = []
tail = b''
while True:
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    chunks.append(chunk)
    # Only the end can hold the status line and its empty line.
    tail = (tail + chunk)[-64:]
    i = tail.rfind(b'errno=')
    if i >= 0 and tail.find(b'\n\n', i) >= 0:
        break
buf = b''.join(chunks)
dt = time.monotonic() - t0
status = buf[buf.find(b'errno='):].split(b'\n')[0].decode() if b'errno=' in buf else 'none'
print('%.3f %d %s' % (dt, len(buf), status))
EOF

# make_set FILE N: one set operation with N peers.
make_set() {
  python3 - "$1" "$2" <<'EOF'
import base64, os, sys
n = int(sys.argv[2])
with open(sys.argv[1], 'w') as f:
    f.write('set=1\n')
    for i in range(n):
        k = base64.b64encode(os.urandom(32)).decode()
        a = 10 << 24 | (i + 1)
        ip = '%d.%d.%d.%d' % (a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255)
        f.write('public_key=%s\nendpoint=192.0.2.%d:51820\nallowed_ip=%s/32\n' % (k, i % 250 + 2, ip))
    f.write('\n')
EOF
}

printf 'get=1\n\n' >"$T_TMP/get.txt"
echo "nproc=$(nproc)"
printf '%8s %9s %9s %8s %8s %9s %9s %9s %8s %s\n' peers set_s get_s thr0 thr1 rss0_kB rss_set rss_get term_s exit
for n in "${counts[@]}"; do
  ns=tbs$T_ID$n
  ns=${ns:0:15}
  new_netns "$ns" || exit 1
  dir=$T_TMP/d$n
  start_daemon "$dir" "$ns" TERVANE_PRIVATE_KEY="$PRIV" TERVANE_LISTEN_PORT=51820 TERVANE_LOG_LEVEL=error
  pid=$DAEMON_PID
  wait_daemon_ready "$dir" || { dump_daemon "$dir"; exit 1; }
  sleep 0.5
  dpid=$(daemon_pid "$pid")
  thr0=$(proc_status "$dpid" Threads) rss0=$(proc_status "$dpid" VmRSS)
  make_set "$T_TMP/set.txt" "$n"
  read -r set_s _ set_status < <(timeout 300 python3 "$T_TMP/client.py" "$dir/sock/utun9.sock" "$T_TMP/set.txt")
  sleep 1
  rss_set=$(proc_status "$dpid" VmRSS)
  read -r get_s get_bytes _ < <(timeout 60 python3 "$T_TMP/client.py" "$dir/sock/utun9.sock" "$T_TMP/get.txt")
  if kill -0 "$dpid" 2>/dev/null; then
    thr1=$(proc_status "$dpid" Threads) rss1=$(proc_status "$dpid" VmRSS)
  else
    thr1=dead rss1=dead
  fi
  t0=$(date +%s%N)
  stop_daemon "$pid"
  t1=$(date +%s%N)
  printf '%8s %9s %9s %8s %8s %9s %9s %9s %8.2f %s  (set: %s, get %s bytes)\n' "$n" "${set_s:-nan}" "${get_s:-nan}" \
    "$thr0" "$thr1" "$rss0" "$rss_set" "$rss1" "$(echo "($t1 - $t0) / 1000000000" | bc -l)" "$STOP_STATUS" \
    "${set_status:-none}" "${get_bytes:-0}"
  grep -m3 -iE 'terminate|abort|error' "$dir/stderr" | grep -v 'UAPI' | head -3
  ip netns delete "$ns" 2>/dev/null
done
