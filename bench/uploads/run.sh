#!/usr/bin/env bash
# The upload pipeline in a headless Kestrova against a local stand-in backend:
#  1. a three-hour recording (about 170 MB of 128 kbit/s AAC, a short tone
#     looped) through upload to result files: peak resident memory growth of
#     the app over its idle level (goal: under 16 MB);
#  2. CPU time the app spends per five-second poll while a job waits (goal:
#     under 2 ms per poll); the interval is shortened so many polls are seen.
#   bench/uploads/run.sh [build-dir] [polls]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -z "${KESTROVA_TEST_BUS:-}" ]; then
  exec bash "$root/scripts/with-test-services.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
build=${1:-$root/build}
polls=${2:-200}
cmake --build "$build" --target kestrova upload_bench_session >/dev/null
kestrova="$build/src/app/kestrova"
prepare="$build/bench/uploads/upload_bench_session"
work=$(mktemp -d); 
server_pid=""; app_pid=""
cleanup() { [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/Info.json" <<JSON
{"CFBundleIdentifier": "com.corvanlab.kestrovabench$$",
 "KestrovaSupabaseURL": "http://127.0.0.1:$port",
 "KestrovaBackendBaseURL": "http://127.0.0.1:$port/functions/v1"}
JSON
export KESTROVA_INFO_FILE="$work/Info.json" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

echo "Making a three-hour recording..."
ffmpeg -nostdin -y -loglevel error -f lavfi -i "sine=frequency=440:duration=10" -ac 2 -ar 48000 -c:a aac -b:a 128k "$work/tone.m4a"
session="$work/recordings/2026-01-01/09-00-00"
mkdir -p "$session"
ffmpeg -nostdin -y -loglevel error -stream_loop 1079 -i "$work/tone.m4a" -c copy "$session/recording_stereo.m4a"
size=$(stat -c %s "$session/recording_stereo.m4a")
echo "recording: $((size / 1000000)) MB"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
cpu_ms() { awk '{print ($14 + $15) * 1000 / '"$(getconf CLK_TCK)"'}' "/proc/$1/stat"; }
stat_of() { curl -s "http://127.0.0.1:$port/stats" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])" 2>/dev/null || echo 0; }
wait_server() { until curl -s "http://127.0.0.1:$port/stats" >/dev/null; do sleep 0.1; done; }

# 1. Memory through a three-hour upload.
python3 "$root/bench/uploads/fake_backend.py" "$port" complete & server_pid=$!
wait_server
"$prepare" - >/dev/null
"$kestrova" --headless >/dev/null 2>&1 & app_pid=$!
sleep 4
idle=$(rss "$app_pid")
echo 2 > /dev/null
# Reset the peak to the idle level, then queue the job and ask for a pass.
echo 5 > "/proc/$app_pid/clear_refs" 2>/dev/null || true
"$prepare" "$session" >/dev/null
start=$(date +%s.%N)
"$kestrova" retry-uploads >/dev/null
end=$(date +%s.%N)
peak=$(hwm "$app_pid")
[ -f "$session/session_note.txt" ] || { echo "no session note was written"; exit 1; }
echo "upload: $(stat_of uploaded_bytes) bytes in $(python3 -c "print(round($end - $start, 1))") s"
echo "memory: idle RSS $idle kB, peak $peak kB, growth $(python3 -c "print(round(($peak - $idle) / 1024, 1))") MB (goal < 16 MB)"
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

# 2. CPU per poll while a job waits at the backend. The app's own idle CPU
# (other monitors) over the same time is measured first and taken off.
rm -rf "$work/data/"*/pending_uploads.json
python3 "$root/bench/uploads/fake_backend.py" "$port" processing & server_pid=$!
wait_server
KESTROVA_UPLOAD_POLLING_INTERVAL_MS=50 "$kestrova" --headless >/dev/null 2>&1 & app_pid=$!
sleep 3
i0=$(cpu_ms "$app_pid"); t0=$(date +%s.%N)
sleep 10
i1=$(cpu_ms "$app_pid"); t1=$(date +%s.%N)
idle_rate=$(python3 -c "print(($i1 - $i0) / ($t1 - $t0))")
"$prepare" "$session" >/dev/null
"$kestrova" retry-uploads >/dev/null
until [ "$(stat_of fetches)" -ge 5 ]; do sleep 0.2; done
f0=$(stat_of fetches); c0=$(cpu_ms "$app_pid"); s0=$(date +%s.%N)
until [ "$(stat_of fetches)" -ge $((f0 + polls)) ]; do sleep 0.2; done
f1=$(stat_of fetches); c1=$(cpu_ms "$app_pid"); s1=$(date +%s.%N)
python3 - <<PY
polls = $f1 - $f0
total = $c1 - $c0
idle = $idle_rate * ($s1 - $s0)
print(f"idle: {$idle_rate * 1000:.1f} ms CPU per second without jobs")
print(f"polling: {polls} polls, {total / polls:.2f} ms CPU per poll in all, {(total - idle) / polls:.2f} ms above idle (goal < 2 ms)")
PY
