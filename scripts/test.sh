#!/usr/bin/env bash
# The whole test suite: the full set-up (every package list, playwright-core, every target),
# all tests, the Debian package's among them (scripts/package.sh builds it in build-package),
# then the same tests once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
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
ctest --test-dir build --output-on-failure --timeout 300 </dev/null

scripts/setup.sh build-sanitize -DHALVANE_SANITIZE=ON -DHALVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --timeout 300 </dev/null
