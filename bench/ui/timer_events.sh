#!/usr/bin/env bash
# Timer events the main thread handles and the CPU time the process spends
# during a recording (the model and the real interface, with a stand-in
# recorder), with the panel closed, then open, then after the recording;
# timer events counted by receiving object. The goal: nothing wakes each second
# while the panel is closed.
# Usage: bench/ui/timer_events.sh [seconds per phase]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
cmake --build "$build" --target ui_timer_events_bench >/dev/null
QT_QPA_PLATFORM=offscreen KESTROVA_BENCH_SECONDS=${1:-60} \
  bash "$root/scripts/with-test-services.sh" "$build/bench/ui/ui_timer_events_bench" \
  | grep -v '^\['
