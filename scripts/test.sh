#!/usr/bin/env bash
# The whole test suite: the full set-up (every package list, playwright-core, every target),
# all tests, the Debian package's among them (scripts/package.sh builds it in build-package),
# then the same tests once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/setup.sh build
ctest --test-dir build --output-on-failure --timeout 300 </dev/null

scripts/setup.sh build-sanitize -DHALVANE_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --timeout 300 </dev/null
