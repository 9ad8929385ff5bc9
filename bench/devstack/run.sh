#!/usr/bin/env bash
# Speaks a minute of known text on each channel in turn, transcribes it with the
# development stack's recogniser and prints the real-time factor and peak memory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-devstack}
cmake --build "$build" --target devstack-transcribe-bench >/dev/null
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
text="The meeting starts at nine. We need to review the budget and the schedule for the new office.
Please send the report to the team before Friday. I will call the customer tomorrow morning.
The project is going well but the test results came in late. Let us plan the next release together."
espeak-ng -v en-us -s 150 -w "$work/a.wav" "$text"
espeak-ng -v en-us -s 150 -w "$work/b.wav" "$text"
# Left-only then right-only speech, so both channels are recognised once each.
ffmpeg -loglevel error -i "$work/a.wav" -i "$work/b.wav" -filter_complex \
  "[0:a]aresample=48000,pan=stereo|c0=c0|c1=0*c0[p];[1:a]aresample=48000,pan=stereo|c0=0*c0|c1=c0[q];[p][q]concat=n=2:v=0:a=1[s]" \
  -map "[s]" -c:a aac -b:a 128k "$work/call.m4a"
"$build/bench/devstack/devstack-transcribe-bench" "$work/call.m4a"
