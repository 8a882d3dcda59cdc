#!/bin/bash
# Streams 1 GiB through `cat` on the local SSH executor in each direction and reports
# the time, whether the data arrived intact (SHA-256 on both ends) and the executor's
# peak resident memory. A measurement, not a test: run it by hand.
#
#   bench/executor_bulk.sh BUILD_DIR [SIZE_MIB]
#
# BUILD_DIR holds tests/support/halvane_executor_harness.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [SIZE_MIB]}
mib=${2:-1024}
harness="$build/tests/support/halvane_executor_harness"
[ -x "$harness" ] || { echo "no harness at $harness" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-bench.XXXXXX")
pid=
cleanup() {
	[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/host"
ssh-keygen -q -t ed25519 -N '' -f "$work/access"
"$harness" "$work/host" "$work/access.pub" bench >"$work/port" &
pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host.pub")" >"$work/known_hosts"

export work port
remote() {
	ssh -F /dev/null -p "$port" -i "$work/access" -o IdentitiesOnly=yes \
		-o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null \
		-o BatchMode=yes -l bench 127.0.0.1 "$@"
}
export -f remote

# Incompressible, reproducible data at memory speed (urandom would be the bottleneck).
gen='openssl enc -aes-128-ctr -nosalt -pass pass:halvane -pbkdf2 </dev/zero 2>/dev/null | head -c '$((mib << 20))
want=$(bash -c "$gen" | sha256sum | cut -d' ' -f1)

measure() { # name, command; prints seconds and MiB/s, fails on a checksum mismatch
	local name=$1 start end got ok
	start=$(date +%s.%N)
	got=$(bash -c "$2")
	end=$(date +%s.%N)
	if [ "$got" = "$want" ]; then ok=intact; else ok="CORRUPT ($got)"; fi
	awk -v n="$name" -v s="$start" -v e="$end" -v m="$mib" -v ok="$ok" \
		'BEGIN { printf "%-10s %6.2f s  %7.1f MiB/s  %s\n", n, e - s, m / (e - s), ok }'
	[ "$got" = "$want" ]
}

echo "executor bulk transfer, $mib MiB per direction (ssh cipher: client default)"
measure upload "$gen | remote 'cat | sha256sum' | cut -d' ' -f1"
measure download "remote '$gen | cat' | sha256sum | cut -d' ' -f1"
measure both "$gen | remote cat | sha256sum | cut -d' ' -f1"
echo "executor peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)"
