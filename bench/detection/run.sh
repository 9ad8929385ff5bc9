#!/usr/bin/env bash
# Cost of call detection on the test sound server, with speech playing without
# pause into the monitored output (the worst case: the output never suspends).
#   bench/detection/run.sh [build-dir] [live-seconds]
# Prints: instructions per second of monitored audio (callgrind, whole process,
# steady state from the difference of two runs), the CPU share over a live run
# with and without the monitor, the sound server's own CPU share for each, and
# the cost of one meeting-application lookup (done only on activation events).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
live_seconds=${2:-600}
cmake --build "$build" --target detection_bench >/dev/null
export DETECTION_BENCH="$build/bench/detection/detection_bench" LIVE_SECONDS="$live_seconds"
QT_QPA_PLATFORM=offscreen exec bash "$root/scripts/with-test-services.sh" bash -c '
set -euo pipefail
work=$(mktemp -d); trap "kill \$player 2>/dev/null; rm -rf \$work" EXIT
pactl load-module module-null-sink sink_name=bench_out >/dev/null
espeak-ng -w "$work/one.wav" "Good morning everyone, thanks for joining. Let us go through the agenda for today, then the numbers from last week, and then the release plan."
# One long playback: a player starting over would itself be a client event.
sox "$work/one.wav" "$work/speech.wav" repeat $(( (2 * LIVE_SECONDS + 200) / 8 ))
( while true; do paplay -d bench_out "$work/speech.wav"; done ) & player=$!
server=$(pgrep -u "$(id -u)" -n pulseaudio)
server_ticks() { awk "{print \$14 + \$15}" /proc/$server/stat; }
hz=$(getconf CLK_TCK)

live() { # mode
  local before after
  before=$(server_ticks)
  out=$("$DETECTION_BENCH" "$1" "$LIVE_SECONDS" bench_out)
  after=$(server_ticks)
  echo "  $out"
  awk -v t=$((after - before)) -v hz="$hz" -v s="$LIVE_SECONDS" "BEGIN { printf \"  sound server during it: %.3f %% of one core\n\", t / hz / s * 100 }"
}
echo "live run of $LIVE_SECONDS s, idle (watchers only, no monitor):"
live idle
echo "live run of $LIVE_SECONDS s, monitoring:"
live monitor

calls() { # seconds
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" "$DETECTION_BENCH" monitor "$1" bench_out >"$work/cg.$1.txt" 2>/dev/null
  awk "/^(summary|totals):/ {n = \$2} END {print n}" "$work/cg.$1"
}
short=$(calls 10); long=$(calls 40)
echo "callgrind, whole process, monitoring (10 s and 40 s runs):"
awk -v a="$short" -v b="$long" "BEGIN { printf \"  %.0f instructions per second of monitored audio (steady state)\n  %.3g instructions for an hour\n\", (b - a) / 30, (b - a) / 30 * 3600 }"
echo "  fragments analysed in the 40 s run: $(grep -o "fragments=[0-9]*" "$work/cg.40.txt")"

echo "one meeting-application lookup (process scan and policy), made on each activation event:"
echo "  $("$DETECTION_BENCH" lookup 200) total_processes=$(ls /proc | grep -c "^[0-9]")"
'
