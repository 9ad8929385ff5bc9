#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with its services.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}
bash "$root/scripts/with-test-services.sh" \
  ctest --test-dir "$build" --output-on-failure --parallel 2 "$@"
