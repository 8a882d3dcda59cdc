#!/usr/bin/env bash
# Sets this machine up and builds.
#
#   scripts/setup.sh                       what the demo needs, and no more: the packages of
#                                          packages-demo.txt, the static libssh and libcurl, and
#                                          the connector alone in build/
#   scripts/setup.sh DIR [CMAKE_ARGS...]   everything for development and the tests: the
#                                          packages of every list, playwright-core for the
#                                          browser tests, and every target (tests, fuzz replay,
#                                          benchmark programs) in DIR
#
# Non-interactive; safe to run again (installed packages and the cached libraries are kept).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

full=
[ $# -gt 0 ] && full=1

if [ -n "$full" ]; then
  scripts/install-packages.sh scripts/packages-demo.txt scripts/packages-package.txt scripts/packages-test.txt
else
  scripts/install-packages.sh scripts/packages-demo.txt
fi

# The libraries built from Debian's source packages (cached after the first build).
scripts/build-deps.sh

if [ -z "$full" ]; then
  # A build folder of its own making starts without the tests (which would need GoogleTest)
  # and without debugging information, which costs a third of the compile time of the files
  # that use Asio and Beast; optimised as usual (-O2). A folder that a full set-up configured
  # keeps its settings, and a full set-up switches this one back to RelWithDebInfo.
  demo=()
  [ -f build/CMakeCache.txt ] || demo=(-DHALVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")
  cmake -S . -B build -G Ninja "${demo[@]}" >/dev/null
  cmake --build build -j"$(nproc)" --target halvane-connector
  echo "setup: built build/halvane-connector"
  exit 0
fi

# playwright-core for the browser tests, at the version the lock file pins. It drives
# Debian's chromium and never downloads a browser of its own.
(cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error </dev/null)

exec scripts/build.sh "$@"
