#!/bin/bash
# Browser test of the web console: serves it with a fake engine on a
# port other than the default one (the page must find the service by its
# own origin) inside a network namespace of its own, and drives it with
# chromium through playwright-core.
#   run.sh <api_console_server> <output dir> [tervaned]
# With tervaned, 加载配置 is also tried against the real daemon: a
# configuration applied over HTTP, the daemon stopped and started again.
# Exit 77: skipped (not root, or no chromium/node).
set -euo pipefail
server=$1
out=$2
daemon=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then echo "skip: needs root for a network namespace"; exit 77; fi
command -v node >/dev/null && command -v npm >/dev/null || { echo "skip: no node/npm"; exit 77; }
command -v chromium >/dev/null || { echo "skip: no chromium"; exit 77; }

# The packages stay beside the build output, not in the source tree.
mkdir -p "$out/npm"
cp "$here/package.json" "$out/npm/"
if [ ! -d "$out/npm/node_modules/playwright-core" ]; then
  (cd "$out/npm" && npm install --no-audit --no-fund --loglevel=error)
fi
cp "$here/console_test.mjs" "$out/npm/"

export TV_SERVER="$server" TV_OUT="$out" TV_DAEMON="$daemon"
unshare --net bash -euo pipefail -c '
  ip link set lo up
  rm -rf "$TV_OUT/state"
  start() {
    "$TV_SERVER" 127.0.0.1:18080 "$TV_OUT/state" > "$TV_OUT/server.log" 2>&1 &
    pid=$!
    for i in $(seq 100); do grep -q READY "$TV_OUT/server.log" && break; sleep 0.1; done
    grep -q READY "$TV_OUT/server.log"
  }
  start
  trap "kill \$pid 2>/dev/null || true; wait \$pid 2>/dev/null || true" EXIT
  cd "$TV_OUT/npm"
  node console_test.mjs http://127.0.0.1:18080 "$TV_OUT"
  cp "$TV_OUT/server.log" "$TV_OUT/server-first.log"
  # A restarted service offers the saved configuration to 加载配置.
  kill $pid; wait $pid || true
  start
  node console_test.mjs http://127.0.0.1:18080 "$TV_OUT" reload
  kill $pid; wait $pid || true
  if [ -n "$TV_DAEMON" ]; then
    d="$TV_OUT/daemon"
    rm -rf "$d"; mkdir -p "$d/sock"
    run_daemon() {
      (cd "$d" && exec env TERVANE_HTTP_ADDR=127.0.0.1:18080 TERVANE_SOCKET_DIR="$d/sock" TERVANE_STATE_DIR="$d/state" \
        TERVANE_LOG_FILE= "$TV_DAEMON") >> "$d/stdout" 2>> "$d/stderr" &
      pid=$!
      for i in $(seq 100); do curl -s -o /dev/null --max-time 1 http://127.0.0.1:18080/api/getwg && break; sleep 0.1; done
    }
    run_daemon
    body="{\"interface\":{\"interface_name\":\"wg0\",\"listen_port\":\"51820\",\"private_key\":\"YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=\",\"addresses\":\"10.99.0.6\",\"dns\":\"8.8.8.8\",\"is_tcp\":false,\"is_server\":false,\"is_global\":true},\"peer\":{\"public_key\":\"+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=\",\"preshared_key\":\"\",\"persistent_keepalive\":\"25\",\"allowed_ip\":\"0.0.0.0/0\",\"endpoint\":\"203.0.113.5:51820\"}}"
    answer=$(curl -s --max-time 30 -X POST -H "Content-Type: application/json" --data-binary "$body" http://127.0.0.1:18080/api/setwg)
    [ "$answer" = "{\"status\":\"ok\"}" ] || { echo "daemon apply answered: $answer"; tail -n 20 "$d/stdout" "$d/stderr"; exit 1; }
    kill -TERM $pid; wait $pid || true
    run_daemon
    node console_test.mjs http://127.0.0.1:18080 "$TV_OUT" reload
    kill -TERM $pid; wait $pid || true
  fi
  cp "$TV_OUT/server-first.log" "$TV_OUT/server.log"
  # The apply reached the service, with the secret kept out of its log.
  grep -q "Received WG config: {Interface:{InterfaceName:wg0 ListenPort:51820 PrivateKey: Addresses:10.99.0.6 DNS:8.8.8.8 IsTCP:false IsServer:false IsGlobal:true}" "$TV_OUT/server.log"
  ! grep -q "YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB" "$TV_OUT/server.log"
'
echo "screenshots in $out"
