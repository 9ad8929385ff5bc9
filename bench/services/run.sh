#!/usr/bin/env bash
# Peak memory of uploading a large recording: BackendClient streaming the file
# against the same upload with the file read into memory first, plus curl for
# reference. The server runs in its own process so only the client is measured.
#   bench/services/run.sh [build-dir] [megabytes]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-services}
megabytes=${2:-300}
cmake --build "$build" --target upload_bench_server upload_bench_client >/dev/null
work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

head -c "$((megabytes * 1024 * 1024))" /dev/urandom >"$work/recording_stereo.m4a"
"$build/bench/services/upload_bench_server" >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$work/port")"

"$build/bench/services/upload_bench_client" streaming "$url" "$work/recording_stereo.m4a"
"$build/bench/services/upload_bench_client" in-memory "$url" "$work/recording_stereo.m4a"
curl_kb=$(/usr/bin/time -f %M curl -s -o /dev/null -T "$work/recording_stereo.m4a" \
  -H "content-type: audio/mp4" "$url/functions/v1/transcriptions" 2>&1 >/dev/null | tail -1)
echo "curl -T: peak RSS of the whole process $curl_kb kB"
tail -3 "$work/server.log"
