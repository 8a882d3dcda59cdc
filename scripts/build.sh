#!/usr/bin/env bash
# Configures and builds every target (tests, fuzz replay, benchmark programs) in DIR with the
# given CMake arguments; the packages, the cached libraries and playwright-core must be in
# place already (scripts/setup.sh DIR does all of it).
#
#   scripts/build.sh DIR [CMAKE_ARGS...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

build_dir=$1
shift
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVANE_TESTS=ON "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
echo "setup: built $build_dir"
