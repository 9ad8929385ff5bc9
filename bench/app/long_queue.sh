#!/usr/bin/env bash
# How long a headless start takes to answer the remote control's Status call
# with a long upload queue: queues of 0, 20,000 and 100,000 jobs (or the sizes
# given), each started several times, with min/median/max, the queue file's
# size and the app's peak memory. The jobs are as a new recording's job is
# written. Signed out, no pass touches them; signed in (to a backend that does
# not answer), the start's upload pass goes through them and finds their
# recordings gone.
# Usage: bench/app/long_queue.sh [runs] [sizes...]   (default 3; 0 20000 100000)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
kestrova=$build/src/app/kestrova
if [ -z "${KESTROVA_BENCH_INSIDE:-}" ]; then
  [ -f "$build/CMakeCache.txt" ] && cmake --build "$build" --target kestrova upload_bench_session >/dev/null
  export KESTROVA_BENCH_INSIDE=1
  exec bash "$root/scripts/with-test-services.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
runs=${1:-3}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(0 20000 100000)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
unset DISPLAY WAYLAND_DISPLAY
# A backend where nothing answers, and not the loopback default, for which the
# app would start its local backend.
echo '{"KestrovaSupabaseURL": "http://127.0.0.1:9", "KestrovaBackendBaseURL": "http://127.0.0.1:9/functions/v1"}' \
  >"$work/info.json"
export KESTROVA_INFO_FILE=$work/info.json

now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
summary() { sort -n "$1" | awk '{a[NR]=$1} END {printf "min %d, median %d, max %d ms (n=%d)", a[1], a[int((NR+1)/2)], a[NR], NR}'; }
answers_status() {
  gdbus wait --session --timeout 120 com.corvanlab.kestrova &&
    gdbus call --session --timeout 120 --dest com.corvanlab.kestrova --object-path /com/corvanlab/kestrova \
      --method com.corvanlab.kestrova.RemoteControl.Status >/dev/null
}
write_queue() {
  python3 - "$1" "$support/pending_uploads.json" <<'PY'
import json, sys, uuid
count, path = int(sys.argv[1]), sys.argv[2]
jobs = []
for i in range(count):
    session = "/home/someone/Documents/Kestrova/2026-01-%02d/%02d-%02d-%02d" % (i % 28 + 1, i // 3600 % 24, i // 60 % 60, i % 60)
    # As a recording queued for upload is written: no optional field yet.
    jobs.append({
        "id": str(uuid.UUID(int=i + 1)).upper(), "sessionDirectoryPath": session,
        "exportFilePath": session + "/recording_stereo.m4a", "audioDurationSeconds": 61.25,
        "startedAt": "2026-01-31T14:05:09Z", "stoppedAt": "2026-01-31T14:06:10Z", "sourceType": "recording",
        "summaryMode": "default", "retryCount": 0, "status": "pendingUpload",
    })
with open(path, "w") as f:
    json.dump(jobs, f, indent=4, sort_keys=True)
PY
}

# A first start makes the folders; the queue goes where it put its logs.
"$kestrova" --headless >/dev/null 2>&1 &
pid=$!
answers_status
kill -TERM "$pid"; wait "$pid" || true
support=$(dirname "$(find "$XDG_DATA_HOME" -maxdepth 3 -type d -name logs | head -1)")
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
for mode in "signed out" "signed in"; do
  [ "$mode" = "signed in" ] && "$build/bench/uploads/upload_bench_session" - >/dev/null
  for size in "${sizes[@]}"; do
    : >"$work/times"; : >"$work/peaks"
    for run in $(seq 1 "$runs"); do
      write_queue "$size" # a pass may have emptied it
      bytes=$(stat -c %s "$support/pending_uploads.json")
      t0=$(now_ms)
      "$kestrova" --headless >/dev/null 2>&1 &
      pid=$!
      answers_status
      t1=$(now_ms)
      echo $((t1 - t0)) >>"$work/times"
      awk '/VmHWM/ {print $2}' "/proc/$pid/status" >>"$work/peaks"
      kill -TERM "$pid"; wait "$pid" || true
    done
    printf '%-10s %6d jobs (%5.1f MB): Status answered %s; peak memory %d MB\n' "$mode" "$size" \
      "$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')" "$(summary "$work/times")" \
      $(( $(sort -n "$work/peaks" | tail -1) / 1024 ))
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
