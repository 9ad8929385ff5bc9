#!/usr/bin/env bash
# Runs a command beside a Wayland desktop of its own: sway (headless, drawn in
# software) with waybar as the tray host, a D-Bus session bus with
# gnome-keyring's Secret Service, and a PulseAudio server with the same null
# sink and pipe source as scripts/with-test-services.sh. Sway refuses to run as
# root, so when started as root the desktop runs as an unprivileged user made
# for it (KESTROVA_WAYLAND_USER, default "kestrova-desktop"); the command itself
# runs as the caller, and runs what belongs to the desktop as that user with
# `bash "$KESTROVA_WAYLAND_AS_USER" <program> ...` (a plain exec when not root).
# Exported: WAYLAND_DISPLAY, SWAYSOCK, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
# KESTROVA_TEST_MIC_FIFO, KESTROVA_WAYLAND_AS_USER, KESTROVA_WAYLAND_USER. A service that does not
# start fails the run with its name and its log. Everything is stopped
# afterwards and the command's exit status is returned.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

for tool in sway waybar swaymsg wtype dbus-daemon gnome-keyring-daemon pulseaudio pactl; do
  command -v "$tool" >/dev/null || { echo "with-wayland-session: $tool is not installed (scripts/deps.sh)" >&2; exit 1; }
done

user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  user=${KESTROVA_WAYLAND_USER:-kestrova-desktop}
  if ! id "$user" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" \
      || { echo "with-wayland-session: cannot create the user $user" >&2; exit 1; }
  fi
fi
uid=$(id -u "$user")

work=$(mktemp -d /tmp/kestrova-wayland.XXXXXX)
chmod 755 "$work"
run="$work/run"
home="$work/home"
mkdir -p "$run" "$home/.config" "$home/.local/share" "$home/.cache"
chmod 700 "$run"
chown -R "$user:" "$run" "$home"

# What runs as the desktop's user gets that user's session and nothing of the caller's.
as_user="$work/as-user.sh"
cat >"$as_user" <<EOF
#!/usr/bin/env bash
# Runs a program as the desktop's user, in its session; KESTROVA_WAYLAND_HOME
# gives it another home (one a test made for itself, the user's own) and
# KESTROVA_WAYLAND_RUNTIME_DIR another runtime folder (a session of its own).
h=\${KESTROVA_WAYLAND_HOME:-$home}
env_for_user=(HOME="\$h" USER="$user" LOGNAME="$user" PATH="\$PATH" LANG=C.UTF-8
  XDG_RUNTIME_DIR="\${KESTROVA_WAYLAND_RUNTIME_DIR:-$run}" XDG_CONFIG_HOME="\$h/.config" XDG_DATA_HOME="\$h/.local/share"
  XDG_CACHE_HOME="\$h/.cache" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway)
# Set only when set: an empty SWAYSOCK makes sway fail to bind its socket.
for name in \$(compgen -e); do
  case "\$name" in
    WAYLAND_DISPLAY|SWAYSOCK|DBUS_SESSION_BUS_ADDRESS|PULSE_SERVER|XDG_DATA_DIRS|XDG_CONFIG_DIRS|KESTROVA_*|QT_*|QSG_*|WLR_*)
      [ -n "\${!name}" ] && env_for_user+=("\$name=\${!name}") ;;
  esac
done
if [ "\$(id -u)" -eq 0 ]; then
  exec runuser -u "$user" -- env -i "\${env_for_user[@]}" "\$@"
fi
exec env "\${env_for_user[@]}" "\$@"
EOF
chmod 755 "$as_user"
export KESTROVA_WAYLAND_AS_USER="$as_user" KESTROVA_WAYLAND_USER="$user"
# In the background start the runner itself, not this function: then $! is the
# process that passes a SIGTERM on to the program (runuser), or the program.
as() { bash "$as_user" "$@"; }

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed_to_start() { # service, log file
  echo "with-wayland-session: $1 did not start" >&2
  [ -f "$2" ] && grep -v "DEBUG" "$2" | tail -20 >&2
  exit 1
}
wait_for() { # tenths of a second, command...
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

export XDG_RUNTIME_DIR="$run"

# The session bus, owned by the desktop's user.
bash "$as_user" dbus-daemon --session --nofork --print-address=3 3>"$work/bus-address" >"$work/dbus.log" 2>&1 &
pids+=($!)
wait_for 50 test -s "$work/bus-address" || failed_to_start "the D-Bus session bus" "$work/dbus.log"
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus-address")

# Secret Service with an unlocked login collection (the session store asks at start).
printf 'test' | as gnome-keyring-daemon --login >"$work/keyring.log" 2>&1
as gnome-keyring-daemon --start --components=secrets >>"$work/keyring.log" 2>&1
secrets_up() { as dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'; }
wait_for 50 secrets_up || failed_to_start "gnome-keyring's Secret Service" "$work/keyring.log"

# Sound server.
export KESTROVA_TEST_MIC_FIFO="$run/mic.fifo"
bash "$as_user" pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=stderr \
  --load="module-native-protocol-unix" \
  --load="module-null-sink sink_name=test_sink" \
  --load="module-pipe-source source_name=test_mic file=$KESTROVA_TEST_MIC_FIFO format=s16le rate=48000 channels=1" \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
wait_for 100 as pactl info || failed_to_start "PulseAudio" "$work/pulse.log"
as pactl set-default-sink test_sink >/dev/null
as pactl set-default-source test_mic >/dev/null

# The compositor: one headless output, no pointer or keyboard devices, no X server.
cat >"$work/sway.conf" <<'EOF'
xwayland disable
output HEADLESS-1 resolution 1280x800 position 0,0
default_border normal
default_floating_border normal
EOF
chmod 644 "$work/sway.conf"
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  bash "$as_user" sway --config "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
socket_of_sway() { compgen -G "$run/sway-ipc.*.sock" | head -1 | grep .; }
wait_for 100 socket_of_sway || failed_to_start "sway" "$work/sway.log"
export SWAYSOCK=$(socket_of_sway)
wait_for 50 swaymsg -t get_outputs || failed_to_start "sway (its IPC does not answer)" "$work/sway.log"
WAYLAND_DISPLAY=$(cd "$run" && ls wayland-* 2>/dev/null | grep -v '\.lock$' | head -1)
[ -n "$WAYLAND_DISPLAY" ] || failed_to_start "sway (no Wayland socket)" "$work/sway.log"
export WAYLAND_DISPLAY

# A keyboard for the seat, which has none when headless: a virtual keyboard
# that stays, so clients have theirs before a test types (a keyboard that
# comes with each key press is gone before a client has bound it).
bash "$as_user" wtype -s 600000 -s 600000 -s 600000 -s 600000 -s 600000 -s 600000 >"$work/keyboard.log" 2>&1 &
pids+=($!)

# The tray host: waybar's tray module is a StatusNotifierItem host and watcher.
cat >"$work/waybar.json" <<'EOF'
{"layer": "top", "position": "top", "height": 26, "modules-right": ["tray"], "tray": {"icon-size": 18, "spacing": 6}}
EOF
chmod 644 "$work/waybar.json"
bash "$as_user" waybar --config "$work/waybar.json" --style /etc/xdg/waybar/style.css >"$work/waybar.log" 2>&1 &
pids+=($!)
watcher_up() { as dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher | grep -q 'boolean true'; }
wait_for 150 watcher_up || failed_to_start "waybar (no org.kde.StatusNotifierWatcher on the bus)" "$work/waybar.log"

"$@"
status=$?
exit $status
