#!/usr/bin/env bash
# Runs a command with the services the tests talk to, all private to this run:
# a D-Bus session bus with gnome-keyring's Secret Service (login collection
# unlocked), a PulseAudio server with a null sink ("test_sink", whose monitor is
# the system audio) and a pipe source ("test_mic", fed through mic.fifo), and an
# X server with a window manager. Everything is stopped afterwards, whatever the
# command's outcome, and the command's exit status is returned.
# KESTROVA_SOUND_SERVER=pipewire runs PipeWire with its PulseAudio server
# (pipewire-pulse, wireplumber) instead, with the same sinks and sources.
# A service that does not start ends the run at once, naming it ("test
# services: Xvfb did not start"), with status 125 (no command returns that).
set -uo pipefail

if [ -z "${KESTROVA_TEST_BUS:-}" ]; then
  export KESTROVA_TEST_BUS=1
  if ! command -v dbus-run-session >/dev/null; then
    echo "test services: D-Bus session did not start (dbus-run-session is not installed)" >&2
    exit 125
  fi
  # The marker is removed once inside the session; left, the bus never ran us.
  KESTROVA_TEST_BUS_MARKER=$(mktemp /tmp/kestrova-bus.XXXXXX)
  export KESTROVA_TEST_BUS_MARKER
  dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
  status=$?
  if [ -e "$KESTROVA_TEST_BUS_MARKER" ]; then
    rm -f "$KESTROVA_TEST_BUS_MARKER"
    echo "test services: D-Bus session did not start" >&2
    exit 125
  fi
  exit $status
fi
rm -f "${KESTROVA_TEST_BUS_MARKER:-}"

work=$(mktemp -d /tmp/kestrova-test.XXXXXX)
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$HOME/Documents" "$HOME/Downloads"
chmod 700 "$XDG_RUNTIME_DIR"
export KESTROVA_TEST_MIC_FIFO="$XDG_RUNTIME_DIR/mic.fifo"
sound_server=${KESTROVA_SOUND_SERVER:-pulseaudio}

pids=()
cleanup() {
  [ "$sound_server" = pulseaudio ] && pulseaudio --kill >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Names the service that did not start, shows its log, and ends the run.
failed() { # failed <service> [log file]
  echo "test services: $1 did not start" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then
    tail -n 20 "$2" | sed 's/^/  | /' >&2
  fi
  exit 125
}

# Waits up to <tenths> tenths of a second for a command to succeed.
wait_for() { # wait_for <tenths> <command...>
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  "$@" >/dev/null 2>&1
}

# Like wait_for, but gives up as soon as the process <pid> has ended.
wait_for_process() { # wait_for_process <pid> <tenths> <command...>
  local pid=$1 tenths=$2
  shift 2
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  "$@" >/dev/null 2>&1
}

bus_has() { # bus_has <name>
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# D-Bus session
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && wait_for 50 bus_has org.freedesktop.DBus || failed "D-Bus session"

# Secret Service
command -v gnome-keyring-daemon >/dev/null || failed "Secret Service (gnome-keyring-daemon is not installed)"
eval "$(echo -n test | gnome-keyring-daemon --login 2>/dev/null)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID 2>/dev/null
wait_for 50 bus_has org.freedesktop.secrets || failed "Secret Service"

# Sound server
has_device() { # has_device <sinks|sources> <name>
  pactl list short "$1" | cut -f2 | grep -qx "$2"
}
is_default() { # is_default <sink|source> <name>
  [ "$(pactl "get-default-$1")" = "$2" ]
}
if [ "$sound_server" = pipewire ]; then
  command -v pipewire >/dev/null || failed "PipeWire (not installed)"
  pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  wait_for_process $! 50 test -S "$XDG_RUNTIME_DIR/pipewire-0" || failed "PipeWire" "$work/pipewire.log"
  wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
  # The session manager's metadata of default devices shows it is at work.
  wait_for_process $! 100 sh -c 'pw-metadata -n default 2>/dev/null | grep -q "Found \"default\" metadata"' \
    || failed "WirePlumber" "$work/wireplumber.log"
  # Made here, not by the server: it looks for the folder and then makes it,
  # and a pactl of the wait below making it in between fails its start.
  mkdir -m 700 "$XDG_RUNTIME_DIR/pulse"
  pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  pids+=($!)
  wait_for_process $! 100 sh -c 'pactl info | grep -q "on PipeWire"' || failed "pipewire-pulse" "$work/pipewire-pulse.log"
  pactl load-module module-null-sink sink_name=test_sink >/dev/null
  pactl load-module module-pipe-source source_name=test_mic file="$KESTROVA_TEST_MIC_FIFO" \
    format=s16le rate=48000 channels=1 >/dev/null
  log="$work/wireplumber.log"
else
  command -v pulseaudio >/dev/null || failed "PulseAudio (not installed)"
  pulseaudio --daemonize=yes --exit-idle-time=-1 -n --log-target=file:"$work/pulse.log" \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=test_sink" \
    --load="module-pipe-source source_name=test_mic file=$KESTROVA_TEST_MIC_FIFO format=s16le rate=48000 channels=1" \
    || failed "PulseAudio" "$work/pulse.log"
  wait_for 50 pactl info || failed "PulseAudio" "$work/pulse.log"
  log="$work/pulse.log"
fi
name="PulseAudio"
[ "$sound_server" = pipewire ] && name="PipeWire"
wait_for 50 has_device sinks test_sink && wait_for 50 has_device sources test_mic \
  || failed "$name test devices (test_sink, test_mic)" "$log"
# The session manager picks defaults of its own until told; the tests start
# only once the server reports ours.
pactl set-default-sink test_sink >/dev/null 2>&1
pactl set-default-source test_mic >/dev/null 2>&1
wait_for 50 is_default sink test_sink && wait_for 50 is_default source test_mic \
  || failed "$name default devices (test_sink, test_mic)" "$log"

# Display (for window-manager behaviour; plain interface tests use offscreen)
command -v Xvfb >/dev/null || failed "Xvfb (not installed)"
# -noreset: an X server resets when its last client leaves, and a client
# connecting during the reset is refused (openbox starting just after a probe).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids+=("$xvfb")
wait_for_process "$xvfb" 100 test -s "$work/display" || failed "Xvfb" "$work/xvfb.log"
export DISPLAY=":$(cat "$work/display")"
# The number is written once the server listens; clients are started only once
# it also answers a request.
wait_for_process "$xvfb" 100 xprop -root -len 0 _NET_SUPPORTING_WM_CHECK \
  || failed "Xvfb (no answer on $DISPLAY)" "$work/xvfb.log"
command -v openbox >/dev/null || failed "window manager (openbox is not installed)"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
# A window manager in charge names itself on the root window.
wait_for_process $! 100 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' \
  || failed "window manager (openbox)" "$work/openbox.log"

"$@"
status=$?
exit $status
