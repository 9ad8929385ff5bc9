#!/usr/bin/env bash
# The real executable on a Wayland desktop: sway (headless) with waybar as the
# tray host. The tray item registers with the StatusNotifierWatcher; its
# Activate method shows the panel as a floating window of the panel's own size,
# Escape and a focus moved elsewhere hide it; without a tray host the panel is
# a floating window of its own and starting the executable again brings it
# back. Then, against the development stack and through the panel: signing in
# in the desktop's browser, recording and stopping; the "Recording saved"
# prompt floats above without taking the keyboard from a focused window.
# KESTROVA_SCREENSHOT_DIR, when set, receives pictures of the desktop (grim):
# the panel signed out and recording, the prompt.
# Runs itself inside scripts/with-wayland-session.sh when not already in one.
# Usage: wayland_desktop.sh <kestrova> <kestrova-devstack> <focus window program>
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${KESTROVA_WAYLAND_AS_USER:-}" ]; then
  exec bash "$here/../../scripts/with-wayland-session.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
app=$1
devstack=$2
focus_window=$3
for tool in swaymsg grim wtype jq chromium chromedriver xdg-open curl; do
  command -v "$tool" >/dev/null || { echo "FAIL: needs $tool (scripts/deps.sh)"; exit 1; }
done
started_at=$SECONDS
# In the background start the runner itself, not this function: then $! is the
# process that passes a SIGTERM on to the program.
as_user() { bash "$KESTROVA_WAYLAND_AS_USER" "$@"; }

# A home of this run's own, owned by the desktop's user; readable for the checks.
home=$(mktemp -d /tmp/kestrova-wayland-test.XXXXXX)
chmod 755 "$home"
export KESTROVA_WAYLAND_HOME="$home/user"
mkdir -p "$KESTROVA_WAYLAND_HOME/.config" "$KESTROVA_WAYLAND_HOME/.local/share/applications" "$home/system"
log="$KESTROVA_WAYLAND_HOME/.local/share/Kestrova/logs/app.log"
# A checkout in a folder the desktop's user cannot enter (a clone under /root):
# that user runs copies, kept in this run's own folder.
accessible_tree=$here/accessible_tree.py
if ! as_user test -x "$app" || ! as_user test -x "$focus_window" || ! as_user test -r "$accessible_tree"; then
  mkdir -p "$home/staged"
  cp "$app" "$home/staged/kestrova"
  [ -f "$(dirname "$app")/Info.json" ] && cp "$(dirname "$app")/Info.json" "$home/staged/"
  cp "$focus_window" "$home/staged/focus-window"
  cp "$accessible_tree" "$home/staged/accessible_tree.py"
  chmod -R a+rX "$home/staged"
  app=$home/staged/kestrova focus_window=$home/staged/focus-window accessible_tree=$home/staged/accessible_tree.py
fi
shots=${KESTROVA_SCREENSHOT_DIR:-}
[ -n "$shots" ] && mkdir -p "$shots"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- windows"; swaymsg -t get_tree | jq -c '.. | objects | select(.pid?) | {name, app_id, pid, focused, type, rect, window_rect}'
  echo "--- app log"; tail -30 "$log" 2>/dev/null
  exit 1
}
step() { echo "[$((SECONDS - started_at)) s] $*"; }
wait_for() { # seconds, command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
logged() { grep -qF -- "$1" "$log"; }
logged_more_than() { [ "$(grep -cF -- "$2" "$log")" -gt "$1" ]; } # count, line
status_says() { as_user "$app" status 2>/dev/null | grep -qF -- "$1"; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
shoot() { # name: the whole desktop as a person would see it
  [ -n "$shots" ] || return 0
  grim "$shots/wayland-$1.png" && step "saved $shots/wayland-$1.png"
}

# Windows as sway holds them: floating ones sit in floating_nodes.
window_of() { # pid, title; prints the window's node as one line of JSON, "floating" set
  swaymsg -t get_tree | jq -c --argjson pid "$1" --arg title "$2" '
    [.. | objects | select(.type? == "workspace") | (.nodes[]?, .floating_nodes[]?) as $top
      | ($top | .. | objects | select(.pid? == $pid and .name? == $title))
        + {floating: ([.floating_nodes[]? | .. | objects | select(.pid? == $pid and .name? == $title)] | length > 0)}]
    | first // empty'
}
shown() { [ -n "$(window_of "$1" "$2")" ]; }
pid_titled() { # title: the process showing a window of that title
  swaymsg -t get_tree | jq -r --arg title "$1" '[.. | objects | select(.name? == $title and .pid?) | .pid] | first // empty' | grep .
}
gone() { ! shown "$1" "$2"; }
focused_is() { # pid, title
  [ "$(window_of "$1" "$2" | jq -r .focused)" = true ]
}
floats_at_most() { # pid, title, width, height: a floating window no larger than that
  local node
  node=$(window_of "$1" "$2")
  [ "$(jq -r .floating <<<"$node")" = true ] || return 1
  [ "$(jq -r .window_rect.width <<<"$node")" -le "$3" ] && [ "$(jq -r .window_rect.height <<<"$node")" -le "$4" ] \
    && [ "$(jq -r .rect.width <<<"$node")" -le $(( $3 + 8 )) ]
}

# The desktop's web browser for this run records the address it is asked to
# open; only this run's own applications answer for addresses.
export XDG_DATA_DIRS="$home/system" XDG_CONFIG_DIRS="$home/system"
opened="$KESTROVA_WAYLAND_HOME/opened.txt"
printf '#!/bin/sh\nprintf "%%s" "$1" > %s\n' "$opened" >"$home/record-url.sh"
chmod 755 "$home/record-url.sh"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
  "$home/record-url.sh" >"$KESTROVA_WAYLAND_HOME/.local/share/applications/record-url.desktop"
printf '[Default Applications]\nx-scheme-handler/http=record-url.desktop;\n' >"$KESTROVA_WAYLAND_HOME/.config/mimeapps.list"
printf '[General]\nautomaticallyCheckForUpdates=false\naskForCallDetailsAfterTranscription=false\n' \
  >"$KESTROVA_WAYLAND_HOME/.config/com.corvanlab.kestrova.settings.ini"

# The development stack on ports of this run's own, and the app pointed at it.
api_port=$(free_port)
web_port=$(free_port)
# It answers the user it runs as only, so it runs as the desktop's user, as
# the app would start it.
if ! as_user test -x "$devstack"; then
  mkdir -p "$home/staged"
  cp "$devstack" "$home/staged/kestrova-devstack"
  chmod a+rx "$home/staged" "$home/staged/kestrova-devstack"
  devstack=$home/staged/kestrova-devstack
fi
mkdir -p "$home/devstack"
[ "$(id -u)" -eq 0 ] && chown "$KESTROVA_WAYLAND_USER:" "$home/devstack"
bash "$KESTROVA_WAYLAND_AS_USER" "$devstack" --data-dir "$home/devstack" --port "$api_port" --web-port "$web_port" --quiet >"$home/devstack.log" 2>&1 &
pids+=($!)
cat >"$home/Info.json" <<EOF
{"KestrovaSupabaseURL": "http://127.0.0.1:$api_port",
 "KestrovaBackendBaseURL": "http://127.0.0.1:$api_port/functions/v1",
 "KestrovaWebBaseURL": "http://127.0.0.1:$web_port"}
EOF
export KESTROVA_INFO_FILE="$home/Info.json"
# The panel's texts and buttons are read through the accessibility bus.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# The app chooses its platform and renderer itself, as on a desktop.
unset QT_QPA_PLATFORM QT_QUICK_BACKEND
[ "$(id -u)" -eq 0 ] && chown -R "$KESTROVA_WAYLAND_USER:" "$KESTROVA_WAYLAND_HOME"
wait_for 20 as_user curl -sf "http://127.0.0.1:$api_port/health" || fail "the development stack did not answer: $(tail -5 "$home/devstack.log")"

# A window that holds the keyboard, as a call's window would.
bash "$KESTROVA_WAYLAND_AS_USER" "$focus_window" "Call window" >"$home/focus-window.out" 2>&1 &
holder=$!
pids+=($holder)
wait_for 10 pid_titled "Call window" || fail "the focus window did not show: $(cat "$home/focus-window.out")"
holder_pid=$(pid_titled "Call window")
focus_holder() { swaymsg "[pid=$holder_pid] focus" >/dev/null && wait_for 5 focused_is "$holder_pid" "Call window"; }

# Without a tray host: a session of its own (bus, runtime folder, Secret
# Service) with no StatusNotifierWatcher, on the same compositor.
bare_run="$home/bare-run"
mkdir -p "$bare_run"
chmod 700 "$bare_run"
[ "$(id -u)" -eq 0 ] && chown "$KESTROVA_WAYLAND_USER:" "$bare_run"
bare_vars=(KESTROVA_WAYLAND_RUNTIME_DIR="$bare_run" WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native")
bare() { env "${bare_vars[@]}" bash "$KESTROVA_WAYLAND_AS_USER" "$@"; }
env "${bare_vars[@]}" bash "$KESTROVA_WAYLAND_AS_USER" dbus-daemon --session --nofork --print-address=3 3>"$home/bare-bus" >/dev/null 2>&1 &
pids+=($!)
wait_for 5 test -s "$home/bare-bus" || fail "the second D-Bus session bus did not start"
bare_vars+=(DBUS_SESSION_BUS_ADDRESS="$(head -1 "$home/bare-bus")")
printf test | bare gnome-keyring-daemon --login >/dev/null 2>&1
bare gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
env "${bare_vars[@]}" bash "$KESTROVA_WAYLAND_AS_USER" "$app" >"$home/app-bare.out" 2>&1 &
pids+=($!)
wait_for 30 pid_titled Kestrova || fail "without a tray host no panel window came up: $(cat "$home/app-bare.out")"
bare_app=$(pid_titled Kestrova)
logged "No system tray is available" || fail "the app did not log that there is no tray"
floats_at_most "$bare_app" Kestrova 380 760 || fail "the panel window without a tray does not float at the panel's size: $(window_of "$bare_app" Kestrova)"
step "without a tray host the panel is a floating window: $(window_of "$bare_app" Kestrova | jq -c .window_rect)"
focus_holder || fail "the focus window did not take the keyboard back"
as_user wtype -k Escape # goes to the focus window: the panel stays
shown "$bare_app" Kestrova || fail "Escape in another window closed the panel window"
swaymsg "[pid=$bare_app] focus" >/dev/null
wait_for 5 focused_is "$bare_app" Kestrova || fail "the panel window did not take the focus"
as_user wtype -k Escape
wait_for 5 gone "$bare_app" Kestrova || fail "Escape did not close the panel window"
out=$(bare "$app" 2>&1)
echo "$out" | grep -q "already running" || fail "a second start did not find the running one: $out"
wait_for 10 shown "$bare_app" Kestrova || fail "a second start did not bring the panel window back"
wait_for 5 focused_is "$bare_app" Kestrova || fail "the panel window a second start brought back has no focus"
step "a second start brought the panel window back, focused"
kill "$bare_app"
wait_for 10 gone "$bare_app" Kestrova || fail "the app without a tray did not quit"
rm -rf "$KESTROVA_WAYLAND_HOME/.local/share/Kestrova/logs"

# With waybar's tray.
bash "$KESTROVA_WAYLAND_AS_USER" "$app" >"$home/app.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q "Application did finish launching\|App initialized" "$log" || fail "the app did not start: $(cat "$home/app.out")"
items() {
  as_user dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems
}
item() { # the only item in this session (the app's) as "service path"
  local entry
  entry=$(items | grep -o '"[^"]*"' | tr -d '"' | head -1)
  [ -n "$entry" ] || return 1
  case "$entry" in
    */*) echo "${entry%%/*} /${entry#*/}" ;;
    *) echo "$entry /StatusNotifierItem" ;;
  esac
}
wait_for 20 item || fail "no tray item is registered with the StatusNotifierWatcher: $(items)"
read -r item_service item_path <<<"$(item)"
app_pid=$(as_user dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.GetConnectionUnixProcessID "string:$item_service" | awk '/uint32/ {print $2}')
[ -n "$app_pid" ] || fail "the tray item's service $item_service has no process"
step "the tray item $item_service$item_path is registered with org.kde.StatusNotifierWatcher"
activate() { as_user dbus-send --session --print-reply --dest="$item_service" "$item_path" org.kde.StatusNotifierItem.Activate int32:0 int32:0 >/dev/null; }
open_panel() {
  # The app takes a click within 300 ms of the panel losing the focus for the
  # click that took it, and leaves the panel closed; a person is never that quick.
  sleep 0.4
  activate
  wait_for 10 shown "$app_pid" Kestrova && wait_for 5 focused_is "$app_pid" Kestrova
}
close_panel() { as_user wtype -k Escape; wait_for 5 gone "$app_pid" Kestrova; }

# Presses a panel button with the keyboard: the accessibility bus gives it the
# focus, Space presses it; the log line it writes tells it was the one pressed.
shows() { as_user /usr/bin/python3 "$accessible_tree" "$app_pid" "$@"; }
press_button() { # name, expected log line
  local before
  before=$(grep -cF -- "$2" "$log")
  wait_for 10 shows Kestrova --focus "$1" || return 1
  as_user wtype -k space
  wait_for 10 logged_more_than "$before" "$2"
}

gone "$app_pid" Kestrova || fail "the panel is open before the tray item was activated"
open_panel || fail "Activate did not show the panel with the focus"
floats_at_most "$app_pid" Kestrova 380 760 || fail "the panel is not a floating window of its own size: $(window_of "$app_pid" Kestrova)"
panel_size=$(window_of "$app_pid" Kestrova | jq -c '.window_rect | {width, height}')
step "Activate showed the panel as a floating window $panel_size"
t0=$SECONDS
wait_for 20 shows Kestrova --has "Log in" --has "Continue with email" || fail "the panel does not show the signed-out state: $(shows Kestrova 2>&1)"
step "the panel reads \"Log in\" (accessibility bus answered in $((SECONDS - t0)) s)"
shoot panel-signed-out
close_panel || fail "Escape did not hide the panel"
step "Escape hid the panel"
open_panel || fail "Activate did not show the panel again"
focus_holder || fail "the focus did not move to the other window"
wait_for 5 gone "$app_pid" Kestrova || fail "the panel stayed when the focus moved to another window"
step "the panel hid when the focus moved to another window"

# Sign-in through the browser.
status_says "Account: signed out" || fail "not signed out at first: $(as_user "$app" status 2>&1)"
open_panel || fail "Activate did not show the panel"
wait_for 10 shows Kestrova --has "Log in" --has "Continue with email" \
  || fail "the panel does not show the signed-out state: $(shows Kestrova 2>&1)"
press_button "Continue with email" "Continue with email tapped from tray." || fail "the keyboard did not press \"Continue with email\""
wait_for 20 test -s "$opened" || fail "the desktop's browser was not asked to open anything"
login_url=$(cat "$opened")
case "$login_url" in
  "http://127.0.0.1:$web_port/login?"*) ;;
  *) fail "the browser was asked to open $login_url" ;;
esac
# The desktop's user's browser: the stack answers no other user.
as_user /usr/bin/python3 "$here/../app/browser_sign_in.py" "$login_url" wayland@example.test \
  "$KESTROVA_WAYLAND_HOME/callback.txt" || fail "the browser did not sign in on the stack's page"
callback=$(cat "$KESTROVA_WAYLAND_HOME/callback.txt")
case "$callback" in kestrova://auth/callback\?code=*) ;; *) fail "the page sent the browser to $callback" ;; esac
as_user xdg-open "$callback" || fail "xdg-open did not take the callback address"
wait_for 30 status_says "Account: signed in as wayland@example.test" || fail "the callback did not sign in: $(as_user "$app" status 2>&1)"
step "signed in through the panel and the desktop's browser"
wait_for 5 gone "$app_pid" Kestrova || close_panel

# Recording from the panel: its start button, the consent notice, its stop button.
open_panel || fail "Activate did not show the signed-in panel"
wait_for 10 shows Kestrova --has "Ready to record" --has "Start recording" \
  || fail "the panel does not show the signed-in state: $(shows Kestrova 2>&1)"
/usr/bin/python3 -c '
import math, struct, sys, time
with open(sys.argv[1], "wb", buffering=0) as fifo:
    chunk = struct.pack("<480h", *(int(6000 * math.sin(2 * math.pi * 1000 * i / 48000)) for i in range(480)))
    start = time.monotonic()
    for n in range(12000):
        fifo.write(chunk)
        late = start + (n + 1) * 0.01 - time.monotonic()
        if late < -0.05:
            start, late = time.monotonic() - (n + 1) * 0.01, 0
        time.sleep(max(0, late))
' "$KESTROVA_TEST_MIC_FIFO" &
tone=$!
pids+=($tone)
press_button "Start recording" "Dismissing menu bar panel before presenting the recording consent notice." \
  || fail "the keyboard did not press \"Start recording\""
wait_for 20 shows '*' --has "Agree and Start Recording" || fail "the recording consent notice did not show"
notice=$(swaymsg -t get_tree | jq -r --argjson pid "$app_pid" '.. | objects | select(.pid? == $pid and .focused? == true) | .name' | head -1)
as_user wtype -k Return
wait_for 20 status_says "State: recording" || fail "the recording did not start (focused window: $notice): $(as_user "$app" status 2>&1)"
step "\"Start recording\" and the consent notice started a recording"
recorded_for_3_seconds() { as_user "$app" status 2>/dev/null | grep -qE "Recording for: ([3-9]|[1-9][0-9]+) s"; }
wait_for 15 recorded_for_3_seconds || fail "the recording does not go on: $(as_user "$app" status 2>&1)"
open_panel || fail "Activate did not show the recording panel"
wait_for 10 shows Kestrova --has "Recording" --has "Stop recording" || fail "the panel does not show the recording"
floats_at_most "$app_pid" Kestrova 380 760 || fail "the recording panel is not a floating window of its own size: $(window_of "$app_pid" Kestrova)"
shoot panel-recording
press_button "Stop recording" "Stopping recording and finalizing audio." || fail "the keyboard did not press \"Stop recording\""
kill "$tone" 2>/dev/null
focus_holder || fail "the focus window did not take the keyboard back after the stop"
wait_for 60 logged "Recording finalized. sessionDirectory=" || fail "the recording was not finalized"
session=$(grep -o 'Recording finalized. sessionDirectory=.*' "$log" | tail -1 | sed 's/.*sessionDirectory=//; s/ duration=.*//')
[ -s "$session/recording_stereo.m4a" ] || fail "the session folder $session has no recording"
wait_for 20 logged "Enqueued pending upload " || fail "the recording was not queued"
step "\"Stop recording\" saved $(basename "$session") and queued it"

# The prompts float above and leave the keyboard where it was.
prompt_floats_unfocused() {
  shown "$app_pid" "Kestrova prompt" && floats_at_most "$app_pid" "Kestrova prompt" 420 400 \
    && ! focused_is "$app_pid" "Kestrova prompt" && focused_is "$holder_pid" "Call window"
}
wait_for 30 prompt_floats_unfocused || fail "the \"Recording saved\" prompt is not a floating window beside a focused call: $(window_of "$app_pid" "Kestrova prompt")"
step "the \"Recording saved\" prompt floats and the call window keeps the focus: $(window_of "$app_pid" "Kestrova prompt" | jq -c .window_rect)"
status_says "Prompt: Recording saved" || fail "the prompt is not \"Recording saved\": $(as_user "$app" status 2>&1)"
shoot prompt-recording-saved

# The call reminder: a meeting application of the user's in a call (a copy of
# pacat named zoom recording from the microphone) and speech in the system
# audio bring the start-recording prompt, floating, the call window focused.
for tool in pacat paplay espeak-ng; do
  command -v "$tool" >/dev/null || fail "needs $tool (scripts/deps.sh)"
done
mkdir -p "$home/meeting"
cp "$(command -v pacat)" "$home/meeting/zoom"
chmod 755 "$home/meeting" "$home/meeting/zoom"
espeak-ng -w "$home/speech.wav" "Good morning everyone, thanks for joining the call. Let us go through the agenda for today." \
  || fail "espeak-ng did not write the speech"
chmod 644 "$home/speech.wav"
as_user "$home/meeting/zoom" --record -d test_mic --latency-msec=200 >/dev/null 2>&1 &
pids+=($!)
as_user bash -c "while :; do paplay -d test_sink '$home/speech.wav' || exit 1; done" >"$home/speech.out" 2>&1 &
speech=$!
pids+=($speech)
reminder_shown() { status_says "Prompt: Ready to record"; }
sound_server_view() {
  as_user pactl info; as_user pactl list short sinks; as_user pactl list short sources
  as_user pactl list short source-outputs; as_user pactl list short sink-inputs
}
wait_for 60 reminder_shown || fail "no start-recording reminder with a call and speech: $(as_user "$app" status 2>&1; sound_server_view 2>&1; cat "$home/speech.out")"
wait_for 10 prompt_floats_unfocused || fail "the start-recording reminder is not a floating window beside a focused call: $(window_of "$app_pid" "Kestrova prompt")"
step "the start-recording reminder floats and the call window keeps the focus: $(window_of "$app_pid" "Kestrova prompt" | jq -c .window_rect)"
kill "$speech" 2>/dev/null
shoot prompt-start-recording

echo "PASS in $((SECONDS - started_at)) s"
