#!/usr/bin/env bash
# The roaming benchmark (root: the cases make network namespaces). Runs the roaming cases of
# the integration tests REPS times (default 3) and the server-side measurements once each,
# and prints every "[measure]" line with a median per measure:
#   notice                    address changed -> the connector's "连接中断" line
#   server_release            address changed -> sshd let the dead session's port go
#   reconnect_after_release   port let go -> the new session's "连接成功" line
#   notice_after_wake / reconnect_after_wake   the same, counted from SIGCONT
#   command_after_link_up     link back after 20 s down -> a command through the tunnel
# The measurements too long for the suite are in bench/roaming (halvane_roaming_bench): the
# server-side cases (ServerRelease.*) stop the computer, move its address and time how long
# sshd holds the port, with the service silent or trying it every half second; the
# quiet-network case (QuietNetwork.*) counts the segments the tunnel socket sends in 10
# minutes (HALVANE_QUIET_SECONDS) while interfaces beside the path come and go. A gtest
# filter as second argument picks some of them (default: all).
#
#   bench/roaming.sh [REPS [FILTER]]
#   (builds nothing: build halvane_integration_tests and halvane_roaming_bench first)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVANE_BUILD:-$repo/build}
bin=$build/tests/halvane_integration_tests
measures=$build/bench/roaming/halvane_roaming_bench
reps=${1:-3}
filter=${2:-*}
for b in "$bin" "$measures"; do
	[ -x "$b" ] || { echo "roaming: $b not built" >&2; exit 1; }
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$reps"); do
	"$bin" --gtest_filter='RoamingTest.*' | grep '^\[measure\]' | tee -a "$out" || true
done
"$measures" --gtest_filter="$filter" | grep '^\[measure\]' | tee -a "$out" || true
echo
echo "median per measure (ms):"
awk '{ split($3, kv, "="); print $2 ":" kv[1], kv[2] }' "$out" | sort -k1,1 -k2,2n | awk '
	function flush() { if (n) printf "  %-78s %8d  (n=%d:%s)\n", key, v[int((n + 1) / 2)], n, all }
	$1 != key { flush(); key = $1; n = 0; all = "" }
	{ v[++n] = $2; all = all " " $2 }
	END { flush() }'
