#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UBSan, and
# runs each over its seed corpus for a while. Run by hand, never in CI (it needs
# clang-14 and libclang-rt-14-dev, which CI does not install).
#
#   tests/fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Targets: QueueFile SessionRecords Settings BackendRecords TokenResponse
# UpdateManifest Addresses IsoMedia MimeApps ProcessIdentity. New inputs go to <build>/corpus/<target> (the seeds
# in the tree are only read); crashes to <build>/findings/<target>/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTROVA_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(QueueFile SessionRecords Settings BackendRecords TokenResponse UpdateManifest Addresses IsoMedia MimeApps ProcessIdentity)

# UBSan's "function" check breaks clang 14 on coroutine code ("Cannot represent a
# difference across sections"); every other check stays on.
sanitizers="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$sanitizers -fsanitize=fuzzer-no-link -O1 -g" \
  -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link -O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
  -DKESTROVA_COMPONENTS="foundation;services" -DKESTROVA_FUZZ=ON >/dev/null
nice cmake --build "$build" --parallel 2 --target $(printf 'fuzz_%s ' "${targets[@]}")

# Qt's caches live until exit; only real leaks per input matter.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target" findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  echo "== $target: ${seconds}s"
  if ! nice -n 19 "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/tests/fuzz/corpus/$target" \
      2>"$build/fuzz-$target.log"; then
    status=1
    echo "   FOUND something: $findings/ (log: $build/fuzz-$target.log)"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|^#[0-9]+.*DONE' "$build/fuzz-$target.log" | sed 's/^/   /' || true
done
exit $status
