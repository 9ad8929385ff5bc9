#!/usr/bin/env bash
# The real executable beside a real tray host on an X server: a click on the
# tray icon opens the panel, Escape closes it, starting the executable again
# opens it too. Needs DISPLAY (the test services' Xvfb), trayer and xdotool.
# Usage: tray_end_to_end.sh <kestrova executable>
set -uo pipefail
app=$1
if [ -z "${DISPLAY:-}" ] || ! command -v trayer >/dev/null || ! command -v xdotool >/dev/null; then
  echo "skipped: needs DISPLAY, trayer and xdotool"; exit 77
fi
# A bus and a home of its own, so other tests' instances never answer for this one.
if [ -z "${KESTROVA_TRAY_TEST_BUS:-}" ]; then
  export KESTROVA_TRAY_TEST_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
home=$(mktemp -d /tmp/kestrova-tray.XXXXXX)
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export QT_QPA_PLATFORM=xcb
# The session store asks the Secret Service at start; without one it waits for a timeout.
eval "$(echo -n test | gnome-keyring-daemon --login 2>/dev/null)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
unset QT_QUICK_BACKEND
log="${XDG_DATA_HOME:-$HOME/.local/share}/Kestrova/logs/app.log"
pids=()
cleanup() { [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null; for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$home"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- app log"; tail -20 "$log" 2>/dev/null; exit 1; }
wait_for() { # seconds, command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# Windows are looked up by the app's process: other tests may show theirs on this display.
# The tray icon carries the app's name too: the panel is the large window.
panel_windows() {
  local window
  for window in $(xdotool search --pid "$app_pid" --onlyvisible --name '^Kestrova$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [ "$WIDTH" -gt 64 ] && echo "$window"
  done
}
panel_visible() { [ -n "$(panel_windows)" ]; }
find_icon() { # the app's small window that the tray host embeds
  local window
  for window in $(xdotool search --pid "$app_pid" --class kestrova 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && [ "$X" -gt 0 -o "$Y" -gt 0 ]; then icon=$window; return 0; fi
  done
  return 1
}

trayer --edge top --align right --widthtype request --height 24 --SetDockType true --expand false >/dev/null 2>&1 &
pids+=($!)
wait_for 10 xdotool search --class trayer || fail "trayer did not start"

"$app" >/dev/null 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for 30 grep -q "Application did finish launching\|App initialized" "$log" || fail "the app did not start"
icon=""
# find_icon sets X, Y, WIDTH and HEIGHT, so it runs in this shell, not under wait_for.
for _ in $(seq 150); do find_icon && break; sleep 0.1; done
[ -n "$icon" ] || fail "no tray icon was embedded"
panel_visible && fail "the panel is open before any click"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
wait_for 10 panel_visible || fail "a click on the tray icon did not open the panel"
wait_for 5 grep -q "Tray panel drawn" "$log" || fail "no drawing time logged"
echo "panel opened from the tray: $(grep -o 'Tray panel drawn [0-9.]* ms' "$log" | tail -1)"

xdotool key Escape
for _ in $(seq 50); do panel_visible || break; sleep 0.1; done
panel_visible && fail "Escape did not close the panel"
echo "Escape closed the panel"

out=$("$app" 2>&1)
echo "$out" | grep -q "already running" || fail "second start did not report the running instance: $out"
wait_for 5 panel_visible || fail "starting again did not open the panel"
echo "starting again opened the panel"
echo "PASS"
