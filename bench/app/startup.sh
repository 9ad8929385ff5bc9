#!/usr/bin/env bash
# Start-up figures, each over several runs with min/median/max:
#  - headless: from launching `kestrova --headless` until the running app
#    answers the remote control's Status call (what `kestrova status` asks),
#    against `kestrova --help` (loading the executable and its libraries);
#    the ratio of the two medians is the start-up ratio (goal <= 1.5);
#    (waiting with \`gdbus wait\` rather than polling, which would take turns
#    from the app on a small machine);
#  - with a display and a tray host (trayer on Xvfb): from launching `kestrova`
#    until its tray icon is shown (goal <= 400 ms).
# The app writes the moments of its start-up steps to standard error when
# KESTROVA_STARTUP_TRACE is set; the icon's moment comes from there, and the
# trace of the last run of each kind is printed. Under load every figure
# grows, so the load average is printed before and after.
# Usage: bench/app/startup.sh [runs]   (default 7; starts its own test services)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
kestrova=$build/src/app/kestrova
if [ -z "${KESTROVA_BENCH_INSIDE:-}" ]; then
  # Any folder with src/app/kestrova in it will do (an older build to compare).
  [ -f "$build/CMakeCache.txt" ] && cmake --build "$build" --target kestrova >/dev/null
  export KESTROVA_BENCH_INSIDE=1
  exec bash "$root/scripts/with-test-services.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
runs=${1:-7}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
# min, median and max of the numbers in a file, one a line
summary() { sort -n "$1" | awk '{a[NR]=$1} END {printf "min %d, median %d, max %d ms (n=%d)", a[1], a[int((NR+1)/2)], a[NR], NR}'; }
median() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Every run is a start after the first, as on most days: the settings, the
# handler's desktop entry and the folders exist (an uncounted first start of
# each kind wrote them).
use_home() { export XDG_DATA_HOME=$work/$1/data XDG_CONFIG_HOME=$work/$1/config; }
# One waiting process instead of a poller taking turns from the app: wait for
# the bus name (claimed before the event loop runs), then ask for the status.
answers_status() {
  gdbus wait --session --timeout 30 com.corvanlab.kestrova &&
    gdbus call --session --dest com.corvanlab.kestrova --object-path /com/corvanlab/kestrova \
      --method com.corvanlab.kestrova.RemoteControl.Status >/dev/null
}
# Wall-clock moment (ms) of a step in a trace file.
trace_at() { awk -F'at |: ' -v step="$2" '$4 == step {printf "%.0f", $3; exit}' "$1"; }

# One tray host for all runs, settled before the first: each start embeds a new icon.
trayer --edge top --align right --widthtype request --height 24 --SetDockType true --expand false >/dev/null 2>&1 &
until xdotool search --class trayer >/dev/null 2>&1; do sleep 0.05; done
sleep 1
mkfifo "$work/trace.fifo"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
: >"$work/help"; : >"$work/premain"; : >"$work/traymain"; : >"$work/headless"; : >"$work/client"; : >"$work/tray"
for run in $(seq 0 "$runs"); do
  t0=$(now_ms); "$kestrova" --help >/dev/null; t1=$(now_ms)
  echo $((t1 - t0)) >>"$work/help"

  use_home headless
  t0=$(now_ms)
  KESTROVA_STARTUP_TRACE=1 env -u DISPLAY -u WAYLAND_DISPLAY "$kestrova" --headless >/dev/null 2>"$work/headless.trace" &
  pid=$!
  answers_status
  t1=$(now_ms)
  echo $((t1 - t0)) >>"$work/headless"
  echo $(( $(trace_at "$work/headless.trace" main) - t0 )) >>"$work/premain"
  # The command a person types, against the instance that is up.
  t0=$(now_ms); "$kestrova" status >/dev/null; t1=$(now_ms)
  echo $((t1 - t0)) >>"$work/client"
  kill -TERM "$pid"; wait "$pid" || true

  use_home tray
  t0=$(now_ms)
  # The trace comes through a pipe read as it is written: no poller taking turns from the app.
  KESTROVA_STARTUP_TRACE=1 QT_QPA_PLATFORM=xcb "$kestrova" >/dev/null 2>"$work/trace.fifo" &
  pid=$!
  exec 3<"$work/trace.fifo"
  : >"$work/tray.trace"
  while IFS= read -r -t 30 line <&3; do
    echo "$line" >>"$work/tray.trace"
    [ "${line##*: }" = "tray icon shown" ] && break
  done
  cat <&3 >>"$work/tray.trace" &
  drain=$!
  shown=$(trace_at "$work/tray.trace" "tray icon shown")
  echo $(( $(trace_at "$work/tray.trace" main) - t0 )) >>"$work/traymain"
  if [ -n "$shown" ]; then echo $((shown - t0)) >>"$work/tray"; else echo "run $run: the tray icon was not shown" >&2; fi
  kill -TERM "$pid"; wait "$pid" "$drain" || true
  exec 3<&-
  echo "run $run$([ "$run" = 0 ] && echo ' (first start, not counted)'): --help $(tail -1 "$work/help") ms, headless answering $(tail -1 "$work/headless") ms," \
       "\`kestrova status\` $(tail -1 "$work/client") ms, tray icon shown ${shown:+$((shown - t0)) ms}"
done
# Run 0 was the first start of each kind: not counted.
for figure in help premain headless client tray traymain; do sed -i 1d "$work/$figure"; done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "\`kestrova --help\`:                  $(summary "$work/help")"
echo "headless start until Status answers: $(summary "$work/headless")"
echo "headless launch until main():        $(summary "$work/premain")"
echo "\`kestrova status\` against it:        $(summary "$work/client")"
echo "tray icon shown after launch:        $(summary "$work/tray")"
echo "launch until main() with a display:  $(summary "$work/traymain")"
awk -v h="$(median "$work/headless")" -v b="$(median "$work/help")" \
  'BEGIN {printf "start-up ratio (median headless / median --help): %.2f\n", h / b}'
echo "trace of the last headless run:"; sed 's/^/  /' "$work/headless.trace"
echo "trace of the last run with a display:"; sed 's/^/  /' "$work/tray.trace"
