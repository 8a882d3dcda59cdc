#!/bin/sh
# Fuzzes every parser of outside input with libFuzzer: builds the fuzz targets with clang
# (HALVANE_FUZZ=ON, AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of
# its own), then runs each for SECONDS (default 180) on its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 60 state redeem_reply
#
# Every fuzz_* program of tests/fuzz is run unless targets are named. New inputs go to
# build-fuzz/corpus/<target> (the seeds in tests/fuzz/corpus stay as they are); a crash
# leaves its input in build-fuzz/crashes and makes the script fail after the other
# targets ran. Extra libFuzzer flags: FUZZ_FLAGS="-jobs=2 -workers=2".
set -eu

seconds=${1:-180}
[ $# -gt 0 ] && shift
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVANE_FUZZ_BUILD:-$repo/build-fuzz}

# clang and its sanitizer and libFuzzer runtimes (Debian 12: clang 14).
if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
	as_root=
	[ "$(id -u)" -eq 0 ] || as_root=sudo
	$as_root apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev </dev/null
fi

# The static libssh and libcurl the targets link, as setup.sh builds them (cached).
"$repo/scripts/build-deps.sh"

launcher=
command -v ccache >/dev/null 2>&1 && launcher=ccache
cmake -S "$repo" -B "$build" -G Ninja \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
	-DHALVANE_FUZZ=ON >/dev/null

if [ $# -gt 0 ]; then
	targets=$(for name in "$@"; do printf 'fuzz_%s\n' "$name"; done)
else
	targets=$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
fi
[ -n "$targets" ] || {
	echo "fuzz: no fuzz targets in $build" >&2
	exit 1
}
# shellcheck disable=SC2086 # one word per target
nice cmake --build "$build" --target $targets

mkdir -p "$build/crashes" "$build/logs"
failed=
printf '%-18s %8s %14s %10s  %s\n' target seconds executions exec/s result
for target in $targets; do
	name=${target#fuzz_}
	mkdir -p "$build/corpus/$name"
	log="$build/logs/$name.log"
	start=$(date +%s)
	set +e
	# shellcheck disable=SC2086 # FUZZ_FLAGS holds several flags
	nice "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
		-artifact_prefix="$build/crashes/$name-" ${FUZZ_FLAGS:-} \
		"$build/corpus/$name" "$repo/tests/fuzz/corpus/$name" >"$log" 2>&1
	rc=$?
	set -e
	took=$(($(date +%s) - start))
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
	rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
	result=ok
	if [ "$rc" -ne 0 ]; then
		result="CRASH (see $log)"
		failed=1
	fi
	printf '%-18s %8s %14s %10s  %s\n' "$name" "$took" "${runs:-?}" "${rate:-?}" "$result"
done
[ -z "$failed" ]
