#!/usr/bin/env bash
# Installs what is missing, builds, starts the local development stack when the
# app is configured for it and nothing answers there yet, and runs Kestrova.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
if [ -x "$root/scripts/devstack-if-needed.sh" ]; then
  bash "$root/scripts/devstack-if-needed.sh" "$build"
fi
exec "$build/src/app/kestrova" "$@"
