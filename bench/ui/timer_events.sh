#!/usr/bin/env bash
# Timer events the main thread handles during a recording (the model and the
# real interface, with a stand-in recorder), with the panel closed, then open,
# then after the recording; counted by receiving object.
# Usage: bench/ui/timer_events.sh [seconds per phase]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
cmake --build "$build" --target kestrova_ui_tests >/dev/null
QT_QPA_PLATFORM=offscreen KESTROVA_BENCH_SECONDS=${1:-60} \
  bash "$root/scripts/with-test-services.sh" \
  "$build/tests/ui/kestrova_ui_tests" --gtest_also_run_disabled_tests --gtest_filter='TimerEvents.*' \
  | grep -v '^\['
