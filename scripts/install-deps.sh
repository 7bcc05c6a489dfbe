#!/usr/bin/env bash
# Installs every Debian package the build, the daemon and the test suite need.
# Idempotent; runs as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  android-libboringssl-dev libb2-dev libboost-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # daemon and tests
  iproute2 iputils-ping iperf3 socat curl tcpdump ethtool nftables procps psmisc bc
  chromium nodejs fonts-wqy-zenhei fonts-noto-color-emoji
  prometheus  # promtool and a server for the /metrics tests
  systemd     # systemd-analyze, which checks the installed unit
  util-linux  # setpriv: the daemon started without root
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# npm ships with some Node.js builds and as its own package with Debian's.
command -v npm >/dev/null || apt-get install -y -q --no-install-recommends npm
