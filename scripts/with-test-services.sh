#!/usr/bin/env bash
# Runs a command with the services the tests talk to, all private to this run:
# a D-Bus session bus with gnome-keyring's Secret Service (login collection
# unlocked), a PulseAudio server with a null sink ("test_sink", whose monitor is
# the system audio) and a pipe source ("test_mic", fed through mic.fifo), and an
# X server with a window manager. Everything is stopped afterwards, whatever the
# command's outcome, and the command's exit status is returned.
# KESTROVA_SOUND_SERVER=pipewire runs PipeWire with its PulseAudio server
# (pipewire-pulse, wireplumber) instead, with the same sinks and sources.
set -uo pipefail

if [ -z "${KESTROVA_TEST_BUS:-}" ]; then
  export KESTROVA_TEST_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi

work=$(mktemp -d /tmp/kestrova-test.XXXXXX)
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$HOME/Documents" "$HOME/Downloads"
chmod 700 "$XDG_RUNTIME_DIR"
export KESTROVA_TEST_MIC_FIFO="$XDG_RUNTIME_DIR/mic.fifo"

pids=()
cleanup() {
  [ "${KESTROVA_SOUND_SERVER:-pulseaudio}" = pulseaudio ] && pulseaudio --kill >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Secret Service
eval "$(echo -n test | gnome-keyring-daemon --login 2>/dev/null)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID 2>/dev/null

# Sound server
if [ "${KESTROVA_SOUND_SERVER:-pulseaudio}" = pipewire ]; then
  pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
  wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
  pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || echo "warning: PipeWire did not start" >&2
  pactl load-module module-null-sink sink_name=test_sink >/dev/null
  pactl load-module module-pipe-source source_name=test_mic file="$KESTROVA_TEST_MIC_FIFO" \
    format=s16le rate=48000 channels=1 >/dev/null
  # The session manager picks defaults of its own until told.
  for _ in $(seq 50); do pactl list short sources | grep -q test_mic && break; sleep 0.1; done
else
  pulseaudio --daemonize=yes --exit-idle-time=-1 -n --log-target=file:"$work/pulse.log" \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=test_sink" \
    --load="module-pipe-source source_name=test_mic file=$KESTROVA_TEST_MIC_FIFO format=s16le rate=48000 channels=1" \
    || echo "warning: PulseAudio did not start" >&2
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi
pactl set-default-sink test_sink >/dev/null 2>&1
pactl set-default-source test_mic >/dev/null 2>&1

# Display (for window-manager behaviour; plain interface tests use offscreen)
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  if [ -s "$work/display" ]; then
    export DISPLAY=":$(cat "$work/display")"
    openbox >/dev/null 2>&1 &
    pids+=($!)
  fi
fi

"$@"
status=$?
exit $status
