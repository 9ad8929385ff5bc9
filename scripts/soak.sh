#!/usr/bin/env bash
# Runs the sound-server tests RUNS times (10 unless told) on PulseAudio and on
# PipeWire, each run under fresh services as scripts/test.sh starts them, and
# prints each test that failed at least once with its failures out of its
# runs, then one "N passed, N failed" line. Not part of CI: it finds the test
# that fails now and then before CI does. Builds first, as scripts/test.sh.
# KESTROVA_SOAK_SERVERS="pipewire" (or "pulseaudio") soaks one server only;
# KESTROVA_SOAK_TESTS is a ctest -R pattern narrowing the set.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$root/build}
runs=${1:-10}
servers=${KESTROVA_SOAK_SERVERS:-pulseaudio pipewire}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}
case "$runs" in '' | *[!0-9]* | 0) echo "usage: scripts/soak.sh [RUNS]" >&2; exit 2 ;; esac

bash "$root/scripts/deps.sh" || exit 1
bash "$root/scripts/build.sh" || exit 1
# The package test runs the release package, built as scripts/test.sh builds it.
bash "$root/scripts/package.sh" "$build/package-release" >/dev/null || exit 1

selection=(-L '^sound-server$')
[ -n "${KESTROVA_SOAK_TESTS:-}" ] && selection+=(-R "$KESTROVA_SOAK_TESTS")
results=$(mktemp -d /tmp/kestrova-soak.XXXXXX)
trap 'rm -rf "$results"' EXIT
started=$SECONDS

for server in $servers; do
  for run in $(seq "$runs"); do
    junit="$results/$server-$run.xml"
    echo "=== $server, run $run of $runs"
    KESTROVA_SOUND_SERVER=$server bash "$root/scripts/with-test-services.sh" \
      ctest --test-dir "$build" --output-on-failure --parallel 2 --output-junit "$junit" "${selection[@]}" \
      >"$results/$server-$run.log" 2>&1
    rc=$?
    if [ "$rc" -eq 125 ] || [ ! -s "$junit" ]; then
      # The services did not start: the run counts as one failure of its own.
      echo "=== $server, run $run: no results (services or ctest failed, status $rc)"
      tail -n 20 "$results/$server-$run.log" | sed 's/^/  | /'
      echo "<testsuite><testcase name=\"(test services)\" status=\"fail\"/></testsuite>" >"$junit"
    elif [ "$rc" -ne 0 ]; then
      grep -E '\*\*\*(Failed|Timeout|Exception)|Subprocess aborted' "$results/$server-$run.log" | sed 's/^/  /'
      cp "$results/$server-$run.log" "/tmp/kestrova-soak-failed-$server-$run.log"
      echo "  (its whole output: /tmp/kestrova-soak-failed-$server-$run.log)"
    fi
  done
done

python3 - "$results" "$SECONDS" "$started" <<'PY'
import glob, os, sys, xml.etree.ElementTree as ET
results, now, started = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
names = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}
tally = {}  # (server, test) -> [runs, failures]
for path in sorted(glob.glob(os.path.join(results, "*.xml"))):
    server = os.path.basename(path).rsplit("-", 1)[0]
    for case in ET.parse(path).getroot().iter("testcase"):
        entry = tally.setdefault((server, case.get("name")), [0, 0])
        entry[0] += 1
        failed = case.get("status") not in ("run", None) or case.find("failure") is not None
        entry[1] += int(failed)
passed = sum(r - f for r, f in tally.values())
failed = sum(f for _, f in tally.values())
flaky = sorted((k, v) for k, v in tally.items() if v[1])
print("=== Soak: %d minutes" % ((now - started) // 60))
for (server, test), (runs, fails) in flaky:
    print("%-11s %s: %d failed of %d runs" % (names.get(server, server), test, fails, runs))
for server in sorted({s for s, _ in tally}):
    tests = [v for (s, _), v in tally.items() if s == server]
    print("%s: %d tests, %d runs, %d failed" % (names.get(server, server), len(tests),
                                               sum(r for r, _ in tests), sum(f for _, f in tests)))
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
PY
