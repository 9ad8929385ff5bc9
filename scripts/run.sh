#!/usr/bin/env bash
# Installs what is missing, builds, and runs Kestrova. Configured for the
# loopback default service, the application starts the local backend
# (tools/devstack) itself when nothing answers there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
exec "$build/src/app/kestrova" "$@"
