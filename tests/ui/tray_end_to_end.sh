#!/usr/bin/env bash
# The real executable beside a real tray host on an X server, against the
# development stack: a click on the tray icon opens the panel, Escape closes
# it, starting the executable again opens it too; "Continue with email" opens
# the sign-in page in the desktop's browser, which signs in on the stack's page
# and hands the callback address back through xdg-open; the panel's start
# button records and its stop button saves a session that goes into the upload
# queue; a meeting application with speech in the system audio brings the
# start-recording reminder as a floating panel and as a desktop notification.
# Needs DISPLAY and a sound server (scripts/with-test-services.sh), trayer,
# xdotool, chromium with chromedriver and python3-selenium, python3-dbus.
# Usage: tray_end_to_end.sh <kestrova executable> <kestrova-devstack executable>
set -uo pipefail
app=$1
devstack=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Skipped (77) where a tool or service is missing; in CI (CI=true) that fails.
skip() {
  if [ "${CI:-}" = true ]; then echo "missing in CI (CI=true), where nothing may skip: $1"; exit 1; fi
  echo "skipped: $1"; exit 77
}
for tool in trayer xdotool chromium chromedriver xdg-open paplay espeak-ng curl; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
/usr/bin/python3 -c 'import dbus, selenium, gi; gi.require_version("Atspi", "2.0")' 2>/dev/null \
  || skip "needs python3-dbus, python3-selenium and gir1.2-atspi-2.0"
if [ -z "${DISPLAY:-}" ] || [ -z "${KESTROVA_TEST_MIC_FIFO:-}" ]; then
  skip "needs the test services (DISPLAY and a sound server)"
fi
# A bus and a home of its own, so other tests' instances never answer for this one.
if [ -z "${KESTROVA_TRAY_TEST_BUS:-}" ]; then
  export KESTROVA_TRAY_TEST_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
started_at=$SECONDS
home=$(mktemp -d /tmp/kestrova-tray.XXXXXX)
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export QT_QPA_PLATFORM=xcb
# The panel's texts and buttons are read through the accessibility bus.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# The session store asks the Secret Service at start; without one it waits for a timeout.
eval "$(echo -n test | gnome-keyring-daemon --login 2>/dev/null)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
unset QT_QUICK_BACKEND
log="$XDG_DATA_HOME/Kestrova/logs/app.log"
pids=()
cleanup() {
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- app log"; tail -30 "$log" 2>/dev/null; exit 1; }
step() { echo "[$((SECONDS - started_at)) s] $*"; }
wait_for() { # seconds, command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
logged() { grep -qF -- "$1" "$log"; }
logged_more_than() { [ "$(grep -cF -- "$2" "$log")" -gt "$1" ]; } # count, line
status_says() { "$app" status 2>/dev/null | grep -qF -- "$1"; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The development stack on ports of this run's own, and the app pointed at it.
api_port=$(free_port)
web_port=$(free_port)
"$devstack" --data-dir "$home/devstack" --port "$api_port" --web-port "$web_port" --quiet >"$home/devstack.log" 2>&1 &
pids+=($!)
cat >"$home/Info.json" <<EOF
{"KestrovaSupabaseURL": "http://127.0.0.1:$api_port",
 "KestrovaBackendBaseURL": "http://127.0.0.1:$api_port/functions/v1",
 "KestrovaWebBaseURL": "http://127.0.0.1:$web_port"}
EOF
export KESTROVA_INFO_FILE="$home/Info.json"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$home/system"
# No update check, and no call-details dialog when a transcript comes back (whether one
# does depends on what other tests play into the shared system audio meanwhile).
printf '[General]\nautomaticallyCheckForUpdates=false\naskForCallDetailsAfterTranscription=false\n' \
  >"$XDG_CONFIG_HOME/com.corvanlab.kestrova.settings.ini"

# The desktop's web browser for this run records the address it is asked to open;
# only this run's own applications answer for addresses.
export XDG_DATA_DIRS="$home/system" XDG_CONFIG_DIRS="$home/system"
unset BROWSER XDG_CURRENT_DESKTOP
opened="$home/opened.txt"
printf '#!/bin/sh\nprintf "%%s" "$1" > %s\n' "$opened" >"$home/record-url.sh"
chmod 700 "$home/record-url.sh"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
  "$home/record-url.sh" >"$XDG_DATA_HOME/applications/record-url.desktop"
printf '[Default Applications]\nx-scheme-handler/http=record-url.desktop;\n' >"$XDG_CONFIG_HOME/mimeapps.list"

# A notification service on this run's bus that writes down what it is asked to show.
notifications="$home/notifications.jsonl"
: >"$notifications"
/usr/bin/python3 "$here/notification_recorder.py" "$notifications" >"$home/notifier.out" 2>&1 &
pids+=($!)
wait_for 10 grep -q ready "$home/notifier.out" || fail "the notification stand-in did not start: $(cat "$home/notifier.out")"
wait_for 20 curl -sf "http://127.0.0.1:$api_port/health" || fail "the development stack did not answer: $(tail -5 "$home/devstack.log")"

# Windows are looked up by the app's process: other tests may show theirs on this display.
# The tray icon carries the app's name too: the panel is the large window.
windows_named() { # title pattern; prints the app's visible windows wider than an icon
  local window
  for window in $(xdotool search --pid "$app_pid" --onlyvisible --name "$1" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [ "$WIDTH" -gt 64 ] && echo "$window"
  done
}
panel_visible() { [ -n "$(windows_named '^Kestrova$')" ]; }
find_icon() { # the app's small window that the tray host embeds
  local window
  for window in $(xdotool search --pid "$app_pid" --class kestrova 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && [ "$X" -gt 0 -o "$Y" -gt 0 ]; then icon=$window; return 0; fi
  done
  return 1
}
click_icon() {
  xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
  wait_for 10 panel_visible
}
close_panel() {
  xdotool key Escape
  for _ in $(seq 50); do panel_visible || return 0; sleep 0.1; done
  return 1
}
# Presses a panel button with the keyboard: the accessibility bus gives it the
# focus, Space presses it; the log line it writes tells it was the one pressed.
shows() { /usr/bin/python3 "$here/accessible_tree.py" "$app_pid" "$@"; }
press_button() { # name, expected log line
  local before
  before=$(grep -cF -- "$2" "$log")
  wait_for 10 shows Kestrova --focus "$1" || return 1
  xdotool key space
  wait_for 10 logged_more_than "$before" "$2"
}

trayer --edge top --align right --widthtype request --height 24 --SetDockType true --expand false >/dev/null 2>&1 &
pids+=($!)
wait_for 10 xdotool search --class trayer || fail "trayer did not start"

"$app" >"$home/app.out" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for 30 grep -q "Application did finish launching." "$log" || fail "the app did not start"
icon=""
# find_icon sets X, Y, WIDTH and HEIGHT, so it runs in this shell, not under wait_for.
for _ in $(seq 150); do find_icon && break; sleep 0.1; done
[ -n "$icon" ] || fail "no tray icon was embedded"
icon_x=$X icon_y=$Y icon_w=$WIDTH icon_h=$HEIGHT
panel_visible && fail "the panel is open before any click"
click_icon || fail "a click on the tray icon did not open the panel"
wait_for 5 grep -q "Tray panel drawn" "$log" || fail "no drawing time logged"
step "panel opened from the tray: $(grep -o 'Tray panel drawn [0-9.]* ms' "$log" | tail -1)"

close_panel || fail "Escape did not close the panel"
step "Escape closed the panel"

out=$("$app" 2>&1)
echo "$out" | grep -q "already running" || fail "second start did not report the running instance: $out"
wait_for 5 panel_visible || fail "starting again did not open the panel"
step "starting again opened the panel"
close_panel || fail "Escape did not close the panel opened by a second start"

# Sign-in through the browser.
status_says "Account: signed out" || fail "not signed out at first: $("$app" status 2>&1)"
click_icon || fail "the tray icon did not open the panel again"
wait_for 10 shows Kestrova --has "Log in" --has "Continue with email" \
  || fail "the panel does not show the signed-out state: $(shows Kestrova 2>&1)"
press_button "Continue with email" "Continue with email tapped from tray." || fail "the keyboard did not press \"Continue with email\""
wait_for 20 test -s "$opened" || fail "the desktop's browser was not asked to open anything"
login_url=$(cat "$opened")
case "$login_url" in
  "http://127.0.0.1:$web_port/login?"*) ;;
  *) fail "the browser was asked to open $login_url" ;;
esac
logged "Opening browser auth flow: http://127.0.0.1:$web_port/login?" || fail "the app did not log the sign-in page it opened"
wait_for 10 status_says "Account: signing in" || fail "the account is not waiting for the browser"
step "\"Continue with email\" opened the sign-in page in the desktop's browser"
/usr/bin/python3 "$here/../app/browser_sign_in.py" "$login_url" tray@example.test "$home/callback.txt" \
  || fail "the browser did not sign in on the stack's page"
callback=$(cat "$home/callback.txt")
case "$callback" in kestrova://auth/callback\?code=*) ;; *) fail "the page sent the browser to $callback" ;; esac
xdg-open "$callback" || fail "xdg-open did not take the callback address"
wait_for 30 status_says "Account: signed in as tray@example.test" || fail "the callback did not sign in: $("$app" status 2>&1)"
step "signed in on the stack's page; the callback reached the app through xdg-open"

# Recording from the panel: its start button, the consent notice, its stop button.
click_icon || fail "the tray icon did not open the signed-in panel"
wait_for 10 shows Kestrova --has "Ready to record" --has "Start recording" \
  || fail "the panel does not show the signed-in state: $(shows Kestrova 2>&1)"
step "the panel shows \"Ready to record\""
# A tone into the microphone pipe, paced in real time (the pipe source takes what comes at once).
/usr/bin/python3 -c '
import math, struct, sys, time
with open(sys.argv[1], "wb", buffering=0) as fifo:
    chunk = struct.pack("<480h", *(int(6000 * math.sin(2 * math.pi * 1000 * i / 48000)) for i in range(480)))
    start = time.monotonic()
    for n in range(12000):
        fifo.write(chunk)
        late = start + (n + 1) * 0.01 - time.monotonic()
        if late < -0.05:  # the source was suspended and the pipe full: no catching up in a burst
            start, late = time.monotonic() - (n + 1) * 0.01, 0
        time.sleep(max(0, late))
' "$KESTROVA_TEST_MIC_FIFO" &
tone=$!
pids+=($tone)
press_button "Start recording" "Dismissing menu bar panel before presenting the recording consent notice." \
  || fail "the keyboard did not press \"Start recording\""
wait_for 20 shows '*' --has "Agree and Start Recording" || fail "the recording consent notice did not show"
xdotool key Return
wait_for 20 status_says "State: recording" || fail "the recording did not start: $("$app" status 2>&1)"
step "\"Start recording\" and the consent notice started a recording"
recorded_for_3_seconds() { "$app" status 2>/dev/null | grep -qE "Recording for: ([3-9]|[1-9][0-9]+) s"; }
wait_for 15 recorded_for_3_seconds || fail "the recording does not go on: $("$app" status 2>&1)"
click_icon || fail "the tray icon did not open the recording panel"
wait_for 10 shows Kestrova --has "Recording" --has "Stop recording" || fail "the panel does not show the recording"
press_button "Stop recording" "Stopping recording and finalizing audio." || fail "the keyboard did not press \"Stop recording\""
kill "$tone" 2>/dev/null # other tests share the microphone pipe
wait_for 60 logged "Recording finalized. sessionDirectory=" || fail "the recording was not finalized"
session=$(grep -o 'Recording finalized. sessionDirectory=.*' "$log" | tail -1 | sed 's/.*sessionDirectory=//; s/ duration=.*//')
for file in recording_stereo.m4a session_data/session.json; do
  [ -s "$session/$file" ] || fail "the session folder $session has no $file: $(ls -R "$session")"
done
wait_for 20 logged "Enqueued pending upload " || fail "the recording was not queued"
wait_for 10 logged "Action overlay shown at frame=" || fail "no \"Recording saved\" prompt was shown"
job=$(grep -o 'Enqueued pending upload [0-9A-F-]*' "$log" | tail -1 | sed 's/.* //')
wait_for 20 logged "Processing pending upload $job" || fail "the upload queue did not take job $job"
step "\"Stop recording\" saved $(basename "$session") with its files; the queue took job $job"
"$app" status | sed 's/^/  /'

# The reminder: a meeting application (a copy of sleep under its name) and
# speech in the system audio for longer than it takes to count as sustained.
espeak-ng -w "$home/speech.wav" "Good morning everyone, thanks for joining the call. Let us go through the agenda \
for today and then look at the numbers from last week before we talk about the release and the plans for next month."
mkdir -p "$home/meeting"
cp "$(command -v sleep)" "$home/meeting/zoom"
"$home/meeting/zoom" 300 &
meeting=$!
pids+=($meeting)
reminder_shown() { [ -n "$(windows_named '^Kestrova prompt$')" ] && shows "Kestrova prompt" --has "Start now" --has "Dismiss" 2>/dev/null; }
notified() { grep -F '"summary": "Ready to record"' "$notifications" | grep -qF '"actions": ["start-recording", "Start now", "dismiss", "Dismiss"]'; }
for _ in 1 2 3; do # a second of speech played before the monitor starts does not count; play it again
  paplay -d test_sink "$home/speech.wav" &
  player=$!
  pids+=($player)
  while kill -0 "$player" 2>/dev/null; do reminder_shown && break; sleep 0.2; done
  wait_for 5 reminder_shown && break
done
reminder_shown || fail "no reminder window came up: $(grep -i "reminder" "$log" | tail -5)"
wait_for 10 notified || fail "no reminder notification was recorded: $(cat "$notifications")"
step "the reminder showed as a floating panel and as a notification: $(grep '"Start now"' "$notifications" | tail -1)"
kill "$meeting" "$player" 2>/dev/null # other tests' apps see the processes and sounds too

echo "PASS in $((SECONDS - started_at)) s"
