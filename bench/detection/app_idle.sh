#!/usr/bin/env bash
# CPU share of the whole application idle, signed out (so call detection's
# monitor stays off; its watchers of windows and sound streams run), for
# comparison with the monitoring figures of run.sh.
#   bench/detection/app_idle.sh [build-dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-600}
cmake --build "$build" --target kestrova >/dev/null
export KESTROVA="$build/src/app/kestrova" SECONDS_IDLE="$seconds"
QT_QPA_PLATFORM=offscreen exec bash "$root/scripts/with-test-services.sh" bash -c '
set -euo pipefail
work=$(mktemp -d)
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
"$KESTROVA" --headless >/dev/null 2>&1 & pid=$!
trap "kill -TERM $pid; wait $pid || true; rm -rf $work" EXIT
until "$KESTROVA" status >/dev/null 2>&1; do sleep 0.05; done
sleep 2
ticks() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
hz=$(getconf CLK_TCK)
before=$(ticks); sleep "$SECONDS_IDLE"; after=$(ticks)
awk -v t=$((after - before)) -v hz="$hz" -v s="$SECONDS_IDLE" "BEGIN { printf \"application idle, signed out, %d s: %.3f s of CPU, %.4f %% of one core\n\", s, t / hz, t / hz / s * 100 }"
'
