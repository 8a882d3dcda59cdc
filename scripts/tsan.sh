#!/usr/bin/env bash
# The unit and integration tests once in a ThreadSanitizer build (build-tsan, or the directory
# given). Every instrumented process, the connectors and the executor harness that the tests
# start included, writes its reports to <build>/tsan-reports/report.PID; the run fails when a
# test fails or any report was written. Known reports of the uninstrumented libraries are
# suppressed in tests/tsan.supp. Not part of CI: it takes several times the normal suite.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

build_dir=${1:-build-tsan}
scripts/setup.sh "$build_dir" -DHALVANE_SANITIZE=thread

reports="$repo/$build_dir/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$repo/tests/tsan.supp:log_path=$reports/report:second_deadlock_stack=1"

status=0
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -E '^fuzz_replay' </dev/null || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  echo "tsan: reports in $reports:"
  grep -h '^SUMMARY' "$reports"/report.* | sort | uniq -c
  status=1
fi
exit "$status"
