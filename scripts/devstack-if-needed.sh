#!/usr/bin/env bash
# Starts the local development stack (tools/devstack) in the background when the
# app is configured for the loopback default backend and nothing answers there
# yet, then waits until it answers. Usage: devstack-if-needed.sh BUILD_DIR
#
# The configuration is read like the app reads it: BUILD_DIR/src/app/Info.json,
# with the keys of $KESTROVA_INFO_FILE laid over it; missing or blank keys take
# the defaults. Extra server flags can be given in $KESTROVA_DEVSTACK_FLAGS
# (split at blanks). $KESTROVA_DEVSTACK_PORT / $KESTROVA_DEVSTACK_WEB_PORT
# replace 54321 / 3000 (for tests of this script).
set -euo pipefail

build=${1:?usage: devstack-if-needed.sh BUILD_DIR}
info="$build/src/app/Info.json"
port=${KESTROVA_DEVSTACK_PORT:-54321}
web_port=${KESTROVA_DEVSTACK_WEB_PORT:-3000}

# value KEY DEFAULT: the configured string, or DEFAULT when absent or blank.
value() {
  local key=$1 result=""
  for file in "$info" "${KESTROVA_INFO_FILE:-}"; do
    [ -n "$file" ] && [ -f "$file" ] || continue
    if jq -e --arg k "$key" 'type == "object" and has($k)' "$file" >/dev/null 2>&1; then
      result=$(jq -r --arg k "$key" '.[$k] | if type == "string" then . else "" end' "$file")
    fi
  done
  if [ -z "${result//[[:space:]]/}" ]; then result=$2; fi
  printf '%s' "$result"
}

strip_slash() { printf '%s' "${1%/}"; }

supabase=$(strip_slash "$(value KestrovaSupabaseURL http://127.0.0.1:54321)")
backend=$(strip_slash "$(value KestrovaBackendBaseURL http://127.0.0.1:54321/functions/v1)")
if [ "$supabase" != "http://127.0.0.1:54321" ] || [ "$backend" != "http://127.0.0.1:54321/functions/v1" ]; then
  exit 0 # configured for another backend
fi

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if answers "$port"; then
  exit 0 # already running (ours or another developer's stack)
fi

binary="$build/tools/devstack/kestrova-devstack"
if [ ! -x "$binary" ]; then
  echo "devstack: $binary is not built; the app will find no backend at 127.0.0.1:$port" >&2
  exit 0
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/kestrova-devstack"
mkdir -p "$data"
chmod 700 "$data"
args=(--data-dir "$data" --port "$port" --web-port "$web_port"
      --anon-key "$(value KestrovaSupabaseAnonKey kestrova-local-development-anon-key)"
      --callback-url "$(value KestrovaAuthCallbackURL kestrova://auth/callback)")
if [ -n "${KESTROVA_DEVSTACK_FLAGS:-}" ]; then
  read -r -a extra <<<"$KESTROVA_DEVSTACK_FLAGS"
  args+=("${extra[@]}")
fi

setsid "$binary" "${args[@]}" >>"$data/devstack.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$data/devstack.pid"

for _ in $(seq 200); do
  if answers "$port" && answers "$web_port"; then
    echo "devstack: started (pid $pid, data in $data, log $data/devstack.log)" >&2
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "devstack: the server stopped at start; last log lines:" >&2
    tail -n 5 "$data/devstack.log" >&2
    exit 0
  fi
  sleep 0.1
done
echo "devstack: no answer on 127.0.0.1:$port after 20 s; see $data/devstack.log" >&2
exit 0
