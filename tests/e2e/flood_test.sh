#!/usr/bin/env bash
# A handshake flood from 64 spoofed addresses against a server daemon that
# carries an established tunnel, while a late peer starts its handshake:
# once with a wrong MAC1, once with a valid one (the namespaces of
# flood_lib.sh). The established tunnel keeps its pings, the late peer
# gets through, what comes back to the spoofed addresses is no larger than
# what was sent and bounded in number, and the server's threads stay as
# they were. Bounded in time; no timed assertions: the bounds are loose
# enough for a 2-core machine that runs the flooder too.
#
# Usage: flood_test.sh TERVANED TERVANE_KEYGEN FLOOD
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/flood_lib.sh"

TERVANED=$(realpath "${1:?usage: flood_test.sh TERVANED TERVANE_KEYGEN FLOOD}")
KEYGEN=$(realpath "${2:?usage: flood_test.sh TERVANED TERVANE_KEYGEN FLOOD}")
FLOOD=$(realpath "${3:?usage: flood_test.sh TERVANED TERVANE_KEYGEN FLOOD}")
require_tools ip ping socat timeout
# A rate a 2-core machine sustains beside the daemons; enough to fill the
# handshake queue of such a machine when the MAC1s are valid.
# Sanitizer builds run several times slower: the flood is slowed to match
# (ThreadSanitizer's instrumented cookie path several times more than
# AddressSanitizer's: at 40,000/s its receive tasks fell behind in one run
# of four, so the tunnel's loss measured the sanitizer, not the design).
if ldd "$TERVANED" | grep -qE 'libtsan'; then
  RATE=${FLOOD_TEST_RATE:-15000}
elif ldd "$TERVANED" | grep -qE 'libasan'; then
  RATE=${FLOOD_TEST_RATE:-40000}
else
  RATE=${FLOOD_TEST_RATE:-150000}
fi

ready() {
  flood_net || return 1
  flood_daemons "$T_TMP/d" || { dump_daemon "$FL_DIR_S"; return 1; }
  SPID=$(daemon_pid "$FL_PID_S")
  THREADS_BEFORE=$(proc_status "$SPID" Threads)
}

# flood_holds MAC1: under the flood, the established tunnel loses at most a
# quarter of 40 pings, and the late peer completes its handshake within 20 s
# (a cookie round trip and a retransmission take about 5 s).
flood_holds() {
  local mac1=$1 loss med ms
  start_flood "$mac1" 60 --rate "$RATE"
  sleep 1
  read -r loss med < <(ping_figures "$FL_C" "$FL_SERVER_TUN" 40)
  echo "    established tunnel under the flood: ${loss}% lost, median ${med} ms"
  ms=$(late_handshake 20)
  echo "    late peer's handshake: $ms ms"
  stop_flood
  cat "$T_TMP/flood.out"
  [ "$loss" -le 25 ] || { fail "established tunnel lost ${loss}% of its pings"; return 1; }
  [ "$ms" != timeout ] || { fail "the late peer did not complete its handshake in 20 s"; return 1; }
}

# replies_bounded MAX_PER_SOURCE_RATE: cookie replies no larger than an
# initiation, per source at most the per-source burst plus its rate, in
# total at most the total burst plus its rate (with a margin for timing).
replies_bounded() {
  local line largest count perSource secs
  line=$(grep '^replies:' "$T_TMP/flood.out") || { fail "no figures from the flood tool"; return 1; }
  secs=$(sed -nE 's/^sent: .* in ([0-9.]+) s .*/\1/p' "$T_TMP/flood.out")
  count=$(sed -E 's/^replies: ([0-9]+) .*/\1/' <<<"$line")
  largest=$(sed -E 's/.*largest ([0-9]+) bytes.*/\1/' <<<"$line")
  perSource=$(sed -E 's/.*at most ([0-9]+) to one source.*/\1/' <<<"$line")
  [ "$largest" -le 148 ] || { fail "a reply of $largest bytes answered 148"; return 1; }
  awk -v n="$perSource" -v s="$secs" 'BEGIN { exit !(n <= 5 + 10 * (s + 1)) }' ||
    { fail "$perSource replies to one source in $secs s"; return 1; }
  awk -v n="$count" -v s="$secs" 'BEGIN { exit !(n <= 2000 + 20000 * (s + 1)) }' ||
    { fail "$count replies in $secs s"; return 1; }
}

no_replies() {
  grep -q '^replies: 0 ' "$T_TMP/flood.out" || { fail "replies to a wrong MAC1: $(grep '^replies' "$T_TMP/flood.out")"; return 1; }
}

threads_unchanged() {
  local now
  now=$(proc_status "$SPID" Threads)
  [ "$now" = "$THREADS_BEFORE" ] || { fail "server threads $THREADS_BEFORE before the floods, $now after"; return 1; }
}

server_exits_cleanly() {
  stop_daemon "$FL_PID_S"
  [ "$STOP_STATUS" = 0 ] || { fail "server exit status $STOP_STATUS"; return 1; }
}

if run_check "three daemons and an established tunnel" ready; then
  run_check "wrong MAC1: the tunnel keeps its pings and a late peer gets through" flood_holds wrong
  run_check "wrong MAC1: nothing is sent back" no_replies
  run_check "valid MAC1: the tunnel keeps its pings and a late peer gets through" flood_holds valid
  run_check "valid MAC1: cookie replies are no larger and bounded per source and in total" replies_bounded
  run_check "server threads unchanged by the floods" threads_unchanged
  run_check "server exits 0 on SIGTERM" server_exits_cleanly
else
  skip_check "floods" "no daemons"
fi
finish
