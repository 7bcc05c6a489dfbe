#!/bin/bash
# Browser test of the web console: serves it with a fake engine on a
# port other than the default one (the page must find the service by its
# own origin) inside a network namespace of its own, and drives it with
# chromium through playwright-core.
#   run.sh <api_console_server> <output dir>
# Exit 77: skipped (not root, or no chromium/node).
set -euo pipefail
server=$1
out=$2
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

export TV_SERVER="$server" TV_OUT="$out"
unshare --net bash -euo pipefail -c '
  ip link set lo up
  "$TV_SERVER" 127.0.0.1:18080 > "$TV_OUT/server.log" 2>&1 &
  pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null || true" EXIT
  for i in $(seq 100); do grep -q READY "$TV_OUT/server.log" && break; sleep 0.1; done
  grep -q READY "$TV_OUT/server.log"
  cd "$TV_OUT/npm"
  node console_test.mjs http://127.0.0.1:18080 "$TV_OUT"
  # The apply reached the service, with the secret kept out of its log.
  grep -q "Received WG config: {Interface:{InterfaceName:wg0 ListenPort:51820 PrivateKey: Addresses:10.99.0.6 DNS:8.8.8.8 IsTCP:false IsServer:false IsGlobal:true}" "$TV_OUT/server.log"
  ! grep -q "YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB" "$TV_OUT/server.log"
'
echo "screenshots in $out"
