#!/usr/bin/env bash
# A service the test run needs that does not start ends the run at once, named:
# scripts/with-test-services.sh with status 125 and "test services: <name> did
# not start", and scripts/test.sh with a failure. Each service's program is
# shadowed on PATH by one that fails at once.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/kestrova-service-failures.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# A folder whose only program is <program>, failing.
failing() { # failing <program>
  local dir="$work/failing-$1"
  mkdir -p "$dir"
  printf '#!/bin/sh\nexit 1\n' >"$dir/$1"
  chmod +x "$dir/$1"
  echo "$dir"
}

# The run under the given command fails, and its output names the service.
expect() { # expect <title> <status> <text> <command...>
  local title=$1 want=$2 text=$3 out rc
  shift 3
  local started=$SECONDS
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: $title: status $rc (want $want), output:" >&2
    sed 's/^/  | /' <<<"$out" >&2
    failures=$((failures + 1))
  else
    echo "ok: $title: status $rc, \"$text\" ($((SECONDS - started)) s)"
  fi
}

# The services script, outside any run of it (its own bus and folders), with
# <program> failing on the given sound server.
services_with_failing() { # services_with_failing <sound server> <program>
  env -u KESTROVA_TEST_BUS -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    PATH="$(failing "$2"):$PATH" KESTROVA_SOUND_SERVER="$1" \
    bash "$root/scripts/with-test-services.sh" true
}

cases=(
  # sound server | program that fails | name in the message
  "pulseaudio|dbus-run-session|D-Bus session"
  "pulseaudio|gnome-keyring-daemon|Secret Service"
  "pulseaudio|pulseaudio|PulseAudio"
  "pipewire|pipewire|PipeWire"
  "pipewire|wireplumber|WirePlumber"
  "pipewire|pipewire-pulse|pipewire-pulse"
  "pulseaudio|Xvfb|Xvfb"
  "pipewire|Xvfb|Xvfb"
  "pulseaudio|openbox|window manager (openbox)"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r server program name <<<"$entry"
  expect "$program failing ($server)" 125 "test services: $name did not start" \
    services_with_failing "$server" "$program"
done

# The whole test run stops at the first pass whose services do not start.
# Installing, building and packaging are stood in for, and so is ctest, which here has one
# test to count and would pass it.
mkdir -p "$work/tree/scripts" "$work/tools"
cp "$root/scripts/test.sh" "$root/scripts/with-test-services.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/build.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/package.sh"
cat >"$work/tools/ctest" <<'STUB'
#!/bin/sh
for argument in "$@"; do [ "$argument" = -N ] && { echo "Total Tests: 1"; exit 0; }; done
exit 0
STUB
chmod +x "$work/tools/ctest"
test_run_with_failing() { # test_run_with_failing <program>
  env -u KESTROVA_TEST_BUS -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    PATH="$(failing "$1"):$work/tools:$PATH" KESTROVA_BUILD_DIR="$work/build" \
    bash "$work/tree/scripts/test.sh"
}
expect "scripts/test.sh, Xvfb failing" 1 "test services: Xvfb did not start" test_run_with_failing Xvfb
expect "scripts/test.sh, PulseAudio failing" 1 "test services: PulseAudio did not start" test_run_with_failing pulseaudio
expect "scripts/test.sh, PipeWire failing" 1 "test services: PipeWire did not start" test_run_with_failing pipewire

[ "$failures" -eq 0 ]
