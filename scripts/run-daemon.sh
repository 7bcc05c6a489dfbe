#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and runs it in the foreground
# from the repository root (its log goes to logs/tervane.log there).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p "$top/logs"
cd "$top"
exec "$top/build/control/main/tervaned"
