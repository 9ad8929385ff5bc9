#!/usr/bin/env bash
# Saves pictures of the panel (signed out, sign-in pending, signed in, with a
# reminder, recording), the settings window, both floating prompts and the
# call-details dialog, in the light and the dark palette, also at 1.5x scale,
# drawn on an X server (Xvfb) like on a desktop; then the whole screen of a
# Wayland desktop (sway with waybar's tray, taken with grim) with the panel
# signed out and recording and with the "Recording saved" prompt
# (wayland-*.png), from the Wayland desktop test's run, unless
# KESTROVA_SCREENSHOTS_X11_ONLY=1.
# Usage: tools/screenshots/run.sh [output folder]   (default: build/screenshots)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
out=$(realpath -m "${1:-$build/screenshots}")
cmake --build "$build" --target kestrova_ui_tests kestrova kestrova-devstack kestrova_test_focus_window >/dev/null
mkdir -p "$out"
# Each palette at the normal size and on a screen scaled by 1.5.
for run in light:1 dark:1 light:1.5 dark:1.5; do
  appearance=${run%:*} scale=${run#*:}
  suffix=; [ "$scale" = 1 ] || suffix=-scaled
  QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software QT_SCALE_FACTOR=$scale \
  KESTROVA_SCREENSHOT_DIR="$out" KESTROVA_SCREENSHOT_APPEARANCE=$appearance KESTROVA_SCREENSHOT_SUFFIX=$suffix \
    bash "$root/scripts/with-test-services.sh" \
    "$build/tests/ui/kestrova_ui_tests" --gtest_also_run_disabled_tests --gtest_filter='Screenshots.*' >/dev/null
done
[ "${KESTROVA_SCREENSHOTS_X11_ONLY:-}" = 1 ] || KESTROVA_SCREENSHOT_DIR="$out" ctest --test-dir "$build" -R '^ui_wayland_desktop$' >/dev/null \
  || echo "the Wayland desktop run failed: ctest --test-dir $build -R ui_wayland_desktop --output-on-failure" >&2
ls "$out"/*.png
