#!/usr/bin/env bash
# Finalisation of a session (two mono 48 kHz float tracks: merge into 16-bit
# stereo WAV plus three 128 kbit/s AAC encodes) against the FFmpeg command line
# doing the same work on the same files, for a 10-minute and a one-hour session;
# then the track writer's crash-safety cost. Sessions longer than two hours
# (a six-hour one: 21600) are finalised by us alone, for the peak memory: the
# FFmpeg side would only repeat the one-hour ratios at six times the cost.
# Goals: wall-time ratio <= 0.6 on two cores, CPU-time ratio <= 1.0, peak RSS
# under 64 MB at one hour and at six hours.
#   bench/recording/run.sh [build-dir] [durations in seconds...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-recording}
shift || true
durations=("$@")
[ ${#durations[@]} -gt 0 ] || durations=(600 3600)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKESTROVA_COMPONENTS="foundation;recording" >/dev/null
fi
cmake --build "$build" --target recording_bench >/dev/null
bench="$build/bench/recording/recording_bench"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time; appends "wall-s cpu-s peak-kB" to $work/times.
# CPU time (user + system) is the fairer figure on a shared, loaded machine.
timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/raw" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr"; exit 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/raw" > "$work/one"
  cat "$work/one" >> "$work/times"
}

for seconds in "${durations[@]}"; do
  session="$work/session"
  rm -rf "$session"
  "$bench" make-session "$session" "$seconds"
  mic="$session/session_data/raw_mic_capture.wav"
  sys="$session/session_data/raw_system_capture.wav"
  if [ "$seconds" -gt 7200 ]; then
    sync
    : > "$work/times"
    timed "$bench" finalize "$session"
    read -r ours_s ours_cpu ours_kb < "$work/times"
    echo "session of ${seconds} s (two mono 48 kHz float tracks), ours alone:"
    echo "  ours:             ${ours_s} s wall, ${ours_cpu} s CPU, peak RSS $((ours_kb / 1024)) MB"
    rm -rf "$session"
    continue
  fi
  cp "$mic" "$work/mic.wav"; cp "$sys" "$work/sys.wav"
  # In the app the tracks are already on disk when finalisation starts (the
  # writer syncs them every second); our finalizer syncs its encodes before it
  # deletes the tracks, and must not be charged for writing back the copies.
  sync

  : > "$work/times"
  timed "$bench" finalize "$session"
  read -r ours_s ours_cpu ours_kb < "$work/times"

  : > "$work/times"
  ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
  timed "${ff[@]}" -i "$work/mic.wav" -i "$work/sys.wav" \
    -filter_complex "[0:a][1:a]amerge=inputs=2[a]" -map "[a]" -c:a pcm_s16le "$work/stereo.wav"
  timed "${ff[@]}" -i "$work/mic.wav" -c:a aac -b:a 128k "$work/mic.m4a"
  timed "${ff[@]}" -i "$work/sys.wav" -c:a aac -b:a 128k "$work/sys.m4a"
  timed "${ff[@]}" -i "$work/stereo.wav" -c:a aac -b:a 128k "$work/stereo.m4a"
  ff_s=$(awk '{s += $1} END {print s}' "$work/times")
  ff_cpu=$(awk '{s += $2} END {print s}' "$work/times")
  ff_kb=$(awk '$3 > m {m = $3} END {print m}' "$work/times")
  rm -f "$work"/*.wav "$work"/*.m4a
  rm -rf "$session"

  echo "session of ${seconds} s (two mono 48 kHz float tracks), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg):"
  echo "  ours:             ${ours_s} s wall, ${ours_cpu} s CPU, peak RSS $((ours_kb / 1024)) MB"
  echo "  FFmpeg commands:  ${ff_s} s wall, ${ff_cpu} s CPU, peak RSS $((ff_kb / 1024)) MB (largest of the four)"
  awk -v a="$ours_s" -v b="$ff_s" -v c="$ours_cpu" -v d="$ff_cpu" \
    'BEGIN { printf "  ratio ours / FFmpeg: wall %.2f, CPU %.2f\n", a / b, c / d }'
done

"$bench" writer-cost 300 "$work"
