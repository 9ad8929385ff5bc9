#!/usr/bin/env bash
# Instruction cost of the capture engine's per-buffer work for both sources,
# against a plain copy of the same samples to disk (callgrind, counting only the
# measured function), then a live capture from the test sound server.
#   bench/capture/run.sh [build-dir] [live-seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-capture}
live_seconds=${2:-600}
seconds=10
cmake --build "$build" --target capture_bench capture_bench_valgrind_shim >/dev/null
bench="$build/bench/capture/capture_bench"
shim="$build/bench/capture/libcapture_bench_valgrind_shim.so"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

instructions() { # mode function
  LD_PRELOAD="$shim" valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" --toggle-collect="$2" \
    "$bench" "$1" "$seconds" >/dev/null 2>&1
  awk '/^(summary|totals):/ {n = $2} END {print n}' "$work/$1.out"
}
process=$(instructions process '*processBuffers*')
drift=$(instructions drift '*processBuffers*')
copy=$(instructions copy '*copyBuffers*')
echo "per second of captured audio (both sources, 48 kHz):"
echo "  capture engine: $((process / seconds)) instructions"
echo "    both sources off the recording's clock: $((drift / seconds)) instructions"
echo "  plain copy:     $((copy / seconds)) instructions"
awk -v a="$process" -v b="$copy" 'BEGIN { printf "  ratio:          %.1fx\n", a / b }'

echo "live capture of ${live_seconds} s:"
QT_QPA_PLATFORM=offscreen bash "$root/scripts/with-test-services.sh" "$bench" live "$live_seconds"
