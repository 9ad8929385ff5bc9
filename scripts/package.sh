#!/usr/bin/env bash
# Makes the release package: a Release build of what it holds (the application
# and its local backend) in a folder of its own, stripped, packed with CPack.
# Prints the package's path. Usage: package.sh [BUILD_DIR] (default build-release/).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${KESTROVA_PACKAGE_BUILD_DIR:-$root/build-release}}
mkdir -p "$build"
# As in build.sh: a compiler cache shared by every checkout of the tree.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# One build at a time in this folder.
exec 9>"$build/.package.lock"
flock 9
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >&2
fi
cmake --build "$build" --target kestrova kestrova-devstack >&2
rm -f "$build"/kestrova_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/kestrova_*.deb
