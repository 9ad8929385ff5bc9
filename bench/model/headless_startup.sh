#!/usr/bin/env bash
# Start-up time of the headless service: from launching `kestrova --headless`
# to the "App initialized" line in app.log, and to the first answered
# `kestrova status` (remote control ready). Run inside the test services:
#   bash scripts/with-test-services.sh bash bench/model/headless_startup.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-10}
kestrova=$build/src/app/kestrova
[ -x "$kestrova" ] || cmake --build "$build" --target kestrova

now_ms() { date +%s%3N; }
init_total=0; ready_total=0; init_max=0
for run in $(seq "$runs"); do
  work=$(mktemp -d)
  export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
  log=$XDG_DATA_HOME/Kestrova/logs/app.log
  t0=$(now_ms)
  env -u DISPLAY -u WAYLAND_DISPLAY "$kestrova" --headless >/dev/null 2>&1 &
  pid=$!
  until [ -f "$log" ] && grep -q "App initialized" "$log"; do sleep 0.001; done
  t1=$(now_ms)
  until "$kestrova" status >/dev/null 2>&1; do sleep 0.005; done
  t2=$(now_ms)
  kill -TERM "$pid"; wait "$pid" || true
  rm -rf "$work"
  init=$((t1 - t0)); ready=$((t2 - t0))
  init_total=$((init_total + init)); ready_total=$((ready_total + ready))
  [ "$init" -gt "$init_max" ] && init_max=$init
  echo "run $run: App initialized after ${init} ms, remote control answering after ${ready} ms"
done
# Baseline: the same process doing no work beyond loading its libraries and
# reading its configuration.
base_total=0
for run in $(seq "$runs"); do
  t0=$(now_ms); "$kestrova" --help >/dev/null; t1=$(now_ms)
  base_total=$((base_total + t1 - t0))
done
echo "baseline: \`kestrova --help\` takes $((base_total / runs)) ms"
echo "mean over $runs runs: App initialized ${init_total}/${runs} = $((init_total / runs)) ms (max ${init_max} ms);" \
     "status answered $((ready_total / runs)) ms"
