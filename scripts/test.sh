#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with its services:
# the tests that need no sound server once, and the tests labelled
# sound-server on PulseAudio and again on PipeWire. Every pass counts; nothing
# is retried. Arguments choose tests (ctest arguments) for one pass on PulseAudio.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}

status=0
failed=()
timings=()

# Runs a step and notes how long it took.
timed() { # timed <title> <command...>
  local title=$1 started=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%5ds  %s' $((SECONDS - started)) "$title")")
}

# One counted pass: ctest with the given selection under the given services.
pass() { # pass <title> <services command...> -- <ctest arguments...>
  local title=$1 started=$SECONDS count rc=0
  shift
  local services=()
  while [ "$1" != -- ]; do services+=("$1"); shift; done
  shift
  count=$(ctest --test-dir "$build" -N "$@" | sed -n 's/^Total Tests: //p')
  echo "=== $title: ${count:-0} tests"
  if [ "${count:-0}" -eq 0 ]; then
    echo "=== $title: no test selected" >&2
    status=1 failed+=("$title (empty)")
    return
  fi
  "${services[@]}" ctest --test-dir "$build" --output-on-failure --parallel 2 "$@" || rc=$?
  if [ "$rc" -eq 125 ]; then
    echo "=== $title: the test services did not start (see above); stopping" >&2
    exit 1
  fi
  [ "$rc" -eq 0 ] || { status=1; failed+=("$title"); }
  timings+=("$(printf '%5ds  %s (%s tests)' $((SECONDS - started)) "$title" "$count")")
}
pulseaudio_services() { KESTROVA_SOUND_SERVER=pulseaudio bash "$root/scripts/with-test-services.sh" "$@"; }
pipewire_services() { KESTROVA_SOUND_SERVER=pipewire bash "$root/scripts/with-test-services.sh" "$@"; }
wayland_session() { bash "$root/scripts/with-wayland-session.sh" "$@"; }

timed "Install packages" bash "$root/scripts/deps.sh"
timed "Build" bash "$root/scripts/build.sh"

if [ $# -gt 0 ]; then
  pass "Chosen tests" pulseaudio_services -- "$@"
else
  # The package test's release build, made here rather than inside the test so
  # its length never counts against a test's time limit.
  timed "Release package" bash "$root/scripts/package.sh" "$build/package-release"
  pass "Tests without a sound server" pulseaudio_services -- -LE '^(sound-server|wayland)$'
  pass "Sound-server tests on PulseAudio" pulseaudio_services -- -L '^sound-server$'
  pass "Sound-server tests on PipeWire" pipewire_services -- -L '^sound-server$'
  pass "Wayland desktop tests, under sway with waybar's tray" wayland_session -- -L '^wayland$'
fi

echo "=== Where the time went"
printf '%s\n' "${timings[@]}"
if [ "$status" -ne 0 ]; then
  printf '=== Failed: %s\n' "${failed[@]}"
fi
exit $status
