#!/usr/bin/env bash
# Stop to finished with the encodes made while recording: a real recording of
# ten minutes on the test services' sound server (one side of a conversation
# into the pipe microphone, the other playing on the output), then one hour and
# six hours of synthetic speech through the track writers and the live
# encoder, fed as fast as the encoder keeps up. Goals: Stop to finished under
# 3 s for each; the live encodes at most 3 % of one core; memory flat over six
# hours. The load is printed before and after each run.
#   bench/recording/live.sh [build-dir] [real-seconds] [synthetic seconds...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
real=${2:-600}
shift 2 || true
synthetic=("$@")
[ ${#synthetic[@]} -gt 0 ] || synthetic=(3600 21600)
cmake --build "$build" --target live_encode_bench >/dev/null
bench="$build/bench/recording/live_encode_bench"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# The recordings are a conversation of synthesised speech (see
# KESTROVA_BENCH_SPEECH in the bench); KESTROVA_BENCH_SPEECH= runs tones instead.
if [ -z "${KESTROVA_BENCH_SPEECH+set}" ]; then
  sentence='The quarterly review moved to Thursday because the budget numbers were not ready and the team wanted more time to check them. '
  espeak-ng -w "$work/speech.wav" "$(for _ in $(seq 30); do printf '%s' "$sentence"; done)"
  ffmpeg -hide_banner -loglevel error -y -i "$work/speech.wav" -ar 48000 -ac 1 -f f32le "$work/speech.f32"
  export KESTROVA_BENCH_SPEECH=$work/speech.f32
fi
echo "== real recording of ${real} s"; uptime
bash "$root/scripts/with-test-services.sh" "$bench" real "$real" "$work/real"
uptime; rm -rf "$work/real"
for seconds in "${synthetic[@]}"; do
  echo "== synthetic recording of ${seconds} s"; uptime
  /usr/bin/time -f "  whole run: %e s wall, %U s user, %S s system, peak RSS %M kB" "$bench" synthetic "$seconds" "$work/s$seconds"
  uptime; rm -rf "$work/s$seconds"
done
