#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the tree into DIR
# (only the targets named in BUILD_TARGETS when that is set).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086
ninja -C "$dir" ${BUILD_TARGETS:-}
