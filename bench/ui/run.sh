#!/usr/bin/env bash
# Tray panel figures on an X server with a real tray host (trayer):
#  - time from the click on the tray icon to the panel's first frame (the app
#    logs it; the first opening is cold, the rest warm; goal < 100 ms warm);
#  - resident memory of the idle app with the interface loaded (goal < 120 MB).
# Usage: bench/ui/run.sh [openings]   (default 10)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
cmake --build "$build" --target kestrova >/dev/null
if [ -z "${KESTROVA_BENCH_INSIDE:-}" ]; then
  export KESTROVA_BENCH_INSIDE=1
  exec bash "$root/scripts/with-test-services.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
openings=${1:-10}
export QT_QPA_PLATFORM=xcb
unset QT_QUICK_BACKEND
log="${XDG_DATA_HOME}/Kestrova/logs/app.log"
trayer --edge top --align right --widthtype request --height 24 --SetDockType true --expand false >/dev/null 2>&1 &
tray_pid=$!
"$build/src/app/kestrova" >/dev/null 2>&1 &
app=$!
trap 'kill $app $tray_pid 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q "App initialized" "$log" 2>/dev/null && break; sleep 0.1; done
sleep 2
# The icon: the app's small window that the tray host embeds.
icon=""
for window in $(xdotool search --class kestrova); do
  eval "$(xdotool getwindowgeometry --shell "$window")"
  if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ]; then icon=$window; break; fi
done
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$app/status)
for i in $(seq "$openings"); do
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  sleep 0.6
  xdotool key Escape
  sleep 0.4
done
sleep 3
rss_idle=$(awk '/VmRSS/ {print $2}' /proc/$app/status)
grep -o 'Tray panel drawn [0-9.]* ms' "$log" | awk '{print $4}' > /tmp/kestrova-bench-ui.txt
echo "openings: $(wc -l < /tmp/kestrova-bench-ui.txt) of $openings"
echo "cold (first) click to panel drawn: $(head -1 /tmp/kestrova-bench-ui.txt) ms"
tail -n +2 /tmp/kestrova-bench-ui.txt | sort -n | awk '{a[NR]=$1} END {if (NR) printf "warm click to panel drawn: median %.1f ms, max %.1f ms (n=%d)\n", a[int((NR+1)/2)], a[NR], NR}'
echo "resident memory before the first opening: $((rss_before / 1024)) MB"
echo "resident memory idle with the interface loaded: $((rss_idle / 1024)) MB"
