#!/usr/bin/env bash
# A handshake flood against a server daemon while it carries an established
# tunnel and a late peer handshakes (the namespaces of
# tests/e2e/flood_lib.sh). Run by hand as root:
#
#   bench/flood.sh BUILD_DIR [OTHER_BUILD_DIR...]
#
# Every build named is measured in turn in the same run, with the flood
# tool of the first. Per build: the established tunnel idle (100 pings at
# 50 ms: loss and median RTT; one TCP flow for TCP_SECONDS), then for a
# flood with a valid and one with a wrong MAC1 (64 spoofed sources, flat
# out unless FLOOD_RATE is set): the same pings and TCP flow, the late
# peer's handshake time in HANDSHAKE_RUNS runs, the flood's rate and the
# cookie replies it got back, the server's UDP receive counters (delivered
# and dropped for a full socket buffer), its threads, memory and CPU, and
# the TCP flow once more after the flood (the anchor nearest in time). First
# of all, the bare link: the flood into a plain socket reader (4 sockets
# sharing a port, as the daemon's lanes) gives the anchor for the
# datagrams per second one receiving namespace takes.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
source "$here/../tests/e2e/flood_lib.sh"

[ $# -ge 1 ] || { echo "usage: flood.sh BUILD_DIR [OTHER_BUILD_DIR...]"; exit 2; }
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
FLOOD=${FLOOD:-${builds[0]}/bench/flood/flood}
TCP_SECONDS=${TCP_SECONDS:-5}
HANDSHAKE_RUNS=${HANDSHAKE_RUNS:-10}
FLOOD_RATE=${FLOOD_RATE:-0}
require_tools ip ping iperf3 timeout
[ -x "$FLOOD" ] || { echo "no $FLOOD"; exit 1; }

flood_net || exit 1
echo "nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# udp_counters NS: "InDatagrams RcvbufErrors" of the namespace.
udp_counters() {
  ip netns exec "$1" cat /proc/net/snmp | awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 }
    else print $c["InDatagrams"], $c["RcvbufErrors"] }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

tcp_rate() {
  ip netns exec "$FL_S" iperf3 -s -1 -B "$FL_SERVER_TUN" -p 5201 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  ip netns exec "$FL_C" timeout $((TCP_SECONDS + 10)) iperf3 -c "$FL_SERVER_TUN" -p 5201 -t "$TCP_SECONDS" -J 2>/dev/null |
    python3 -c 'import json,sys
try: print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception: print("failed")'
  kill "$srv" 2>/dev/null
  wait "$srv" 2>/dev/null
}

# The bare link, same flood, into plain sockets.
mac=$(ip -n "$FL_S" -o link show "fsf$T_ID" | sed -E 's/.*link\/ether ([0-9a-f:]+).*/\1/')
{ read -r _; read -r anypub; } < <("${builds[0]}/control/main/tervane-keygen")
ip netns exec "$FL_S" "$FLOOD" --sink 9999 --threads 4 --duration 6 >"$T_TMP/sink.out" &
sink=$!
sleep 0.5
c0=$(udp_counters "$FL_S")
ip netns exec "$FL_F" "$FLOOD" --dev "ff$T_ID" --dst-mac "$mac" --dst 192.0.2.2:9999 --server-key "$anypub" \
  --duration 5 --rate "$FLOOD_RATE" | grep '^sent'
c1=$(udp_counters "$FL_S")
wait "$sink"
echo "bare link: $(cat "$T_TMP/sink.out"); socket-buffer drops $(( ${c1#* } - ${c0#* } ))"

for build in "${builds[@]}"; do
  TERVANED=$build/control/main/tervaned
  KEYGEN=$build/control/main/tervane-keygen
  echo
  echo "=== $build"
  flood_daemons "$T_TMP/$(basename "$build")" || { echo "setup failed"; dump_daemon "$FL_DIR_S"; exit 1; }
  spid=$(daemon_pid "$FL_PID_S")
  echo "server threads $(proc_status "$spid" Threads), RSS $(proc_status "$spid" VmRSS) kB"
  read -r loss med < <(ping_figures "$FL_C" "$FL_SERVER_TUN" 100)
  echo "idle: ping loss ${loss}%, median ${med} ms; TCP $(tcp_rate) Mbit/s"
  for mode in valid wrong; do
    echo "--- flood, MAC1 $mode"
    c0=$(udp_counters "$FL_S")
    t0=$(cpu_ticks "$spid")
    w0=$(date +%s%N)
    peak=0
    start_flood "$mode" 600 --rate "$FLOOD_RATE"
    ( while kill -0 "$FLOOD_PID" 2>/dev/null; do proc_status "$spid" VmRSS; proc_status "$spid" Threads >&2; sleep 0.5; done ) \
      >"$T_TMP/rss" 2>"$T_TMP/threads" &
    sampler=$!
    sleep 1
    if [ -n "${PERF:-}" ] && [ "$mode" = valid ]; then
      perf record -g -p "$spid" -o "$PERF.$(basename "$build")" -- sleep 5 >/dev/null 2>&1 &
    fi
    read -r loss med < <(ping_figures "$FL_C" "$FL_SERVER_TUN" 100)
    echo "ping loss ${loss}%, median ${med} ms"
    echo "TCP $(tcp_rate) Mbit/s"
    times=()
    for _ in $(seq "$HANDSHAKE_RUNS"); do times+=("$(late_handshake 12)"); done
    echo "late peer handshake ms: ${times[*]}"
    c1=$(udp_counters "$FL_S")
    t1=$(cpu_ticks "$spid")
    w1=$(date +%s%N)
    stop_flood
    wait "$sampler" 2>/dev/null
    grep -E '^(sent|replies)' "$T_TMP/flood.out"
    secs=$(awk -v a="$w0" -v b="$w1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    awk -v d0="${c0% *}" -v d1="${c1% *}" -v e0="${c0#* }" -v e1="${c1#* }" -v s="$secs" \
      'BEGIN { printf "server UDP: %.0f datagrams/s delivered to sockets, %.0f/s dropped at full socket buffers\n", (d1 - d0) / s, (e1 - e0) / s }'
    awk -v t="$((t1 - t0))" -v s="$secs" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "server CPU: %.2f cores over %.1f s\n", t / hz / s, s }'
    echo "server threads during: $(sort -n "$T_TMP/threads" | uniq | tr '\n' ' ')"
    echo "server RSS kB: peak $(sort -n "$T_TMP/rss" | tail -1)"
    sleep 4
    echo "server RSS 4 s after: $(proc_status "$spid" VmRSS) kB, threads $(proc_status "$spid" Threads)"
    # The same flow again right after, as the anchor nearest in time.
    echo "TCP after the flood: $(tcp_rate) Mbit/s"
  done
  stop_daemon "$FL_PID_S"; stop_daemon "$FL_PID_C"; stop_daemon "$FL_PID_L"
done
