#!/usr/bin/env bash
# The install tree: `cmake --install` into a DESTDIR puts the daemon, the
# terminal commands and the systemd unit in place, the unit starts the
# installed daemon, and systemd's own checker accepts the unit.
#
# Usage: install_test.sh BUILD_DIR
set -u -o pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze not installed"; exit 77; }
dest=$(mktemp -d /tmp/tervane-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$dest cmake --install "$build" >"$dest/install.log" 2>&1 ||
  { cat "$dest/install.log"; echo "FAIL: cmake --install"; exit 1; }
for f in sbin/tervaned bin/tervane bin/tervane-keygen; do
  [ -x "$dest$prefix/$f" ] || fail "$prefix/$f missing or not executable"
done
unit=$dest$prefix/lib/systemd/system/tervaned.service
[ -f "$unit" ] || { fail "unit missing at $unit"; exit 1; }
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$prefix/sbin/tervaned" ] || fail "ExecStart=$exec_start, want $prefix/sbin/tervaned"

# The checker wants the program where ExecStart names it: check a copy that
# names the daemon inside the DESTDIR tree, otherwise the same.
mkdir -p "$dest/check"
sed "s|^ExecStart=.*|ExecStart=$dest$prefix/sbin/tervaned|" "$unit" >"$dest/check/tervaned.service"
out=$(systemd-analyze verify "$dest/check/tervaned.service" 2>&1)
status=$?
[ -n "$out" ] && echo "$out"
[ "$status" = 0 ] || fail "systemd-analyze verify: status $status"
grep -q 'tervaned.service' <<<"$out" && fail "systemd-analyze verify reports on the unit"

"$dest$prefix/sbin/tervaned" --version | grep -q '^tervaned [0-9]' || fail "installed daemon has no version"
[ "$fails" = 0 ] && echo "install test passed"
[ "$fails" = 0 ]
