#!/usr/bin/env bash
# The whole test suite: the full set-up (every package list, playwright-core, every target),
# all tests, the Debian package's among them (scripts/package.sh builds it in build-package),
# then the same tests once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (built while the first run's tests go on).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

# Debugging information at -g1 (functions and line tables: backtraces still name the line) and,
# under the sanitizers, -O1: the templates of Asio, Beast and GoogleTest made full debugging
# information and -O2 the larger part of the suite's time (one test file: 118 s with
# -O2 -g and the sanitizers, 49 s with -O1 -g1). These are the suite's flags: a folder that
# scripts/setup.sh alone configured has CMake's usual -O2 -g. Warnings are errors here, so
# none comes back unnoticed.
scripts/setup.sh build -DHALVANE_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

# The sanitizer build compiles while the plain tests run, at the lowest priority: the tests
# mostly wait on their peers and timers, and they get the processors whenever they need them.
# Its output is shown only when it fails.
mkdir -p build-sanitize
setsid nice -n 19 scripts/build.sh build-sanitize -DHALVANE_SANITIZE=ON -DHALVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >build-sanitize/build.log 2>&1 </dev/null &
sanitize_build=$!  # a process group of its own, stopped whole if the plain tests fail
trap 'kill -- -"$sanitize_build" 2>/dev/null || true' EXIT

ctest --test-dir build --output-on-failure --timeout 300 </dev/null
if ! wait "$sanitize_build"; then
  tail -n 100 build-sanitize/build.log
  echo "test: the sanitizer build failed" >&2
  exit 1
fi
trap - EXIT

# The roaming cases (network namespaces, 20-second outages) measure how soon the connector
# notices and reconnects, and are the slowest of the suite; their code is checked under the
# sanitizers by the unit tests of the path monitor, the netlink reader's fuzz seeds and every
# tunnel test, so the timings are taken in the plain build alone. Two tests at a time: the
# integration tests, which time real peers, still run alone (RUN_SERIAL).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --timeout 300 -j2 -E '^RoamingTest\.' </dev/null
