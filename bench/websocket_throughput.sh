#!/usr/bin/env bash
# Bulk throughput of the tunnel reached directly and through the HTTPS WebSocket way, measured
# in one run against the same service simulator: the real connector, the simulator's tunnel
# sshd, and the real ssh client streaming through `cat` on the connector's side, each way,
# with SHA-256 on both ends. For the WebSocket rows the simulator refuses its direct SSH port,
# so the connector's second way carries the session. A measurement, not a test.
#
#   bench/websocket_throughput.sh [BUILD_DIR] [SIZE_MIB]     (defaults: build, 256)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
mib=${2:-256}
connector="$build/halvane-connector"
sim="$repo/tools/service-sim/halvane-service-sim"
[ -x "$connector" ] || { echo "no connector at $connector" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-ws-bench.XXXXXX")
. "$repo/tools/service-sim/sim.sh"
trap sim_cleanup EXIT
fail() {
	echo "bench: $*" >&2
	tail -n 20 "$work"/*.err "$work/sim.log" >&2 2>/dev/null || true
	exit 1
}


start_sim

# The proxies of this shell would bend the measurement; the device is saved so both runs use it.
# A command line, not a function: started with &, $! must be the connector itself (env execs it)
# so that stopping it by its pid stops the connector and not a subshell around it.
run_connector=(env -u HTTPS_PROXY -u https_proxy SSL_CERT_FILE="$ca_file" HOME="$work/home"
	XDG_CONFIG_HOME="$work/xdg" "$connector" --api "$api_url" --config-dir "$work/config")
mkdir -p "$work/home"
code=$(control POST /codes '{}' | json_field code)
"${run_connector[@]}" --code "$code" --device-name bench --pair-only --save-pairing </dev/null >"$work/pair.out" 2>"$work/pair.err" ||
	fail "pairing failed"
devices=$(control GET /devices)
remote_port=$(json_field devices.0.tunnel.remotePort <<<"$devices")
user=$(json_field devices.0.username <<<"$devices")

remote() {
	ssh -F none -p "$remote_port" -i "$access_key" -o IdentitiesOnly=yes -o BatchMode=yes \
		-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$user@127.0.0.1" "$@"
}

# Incompressible, reproducible data at memory speed; openssl ends by SIGPIPE when head has enough.
gen() { (
	set +o pipefail
	openssl enc -aes-128-ctr -nosalt -pass pass:halvane -pbkdf2 </dev/zero 2>/dev/null | head -c $((mib << 20))
); }
want=$(gen | sha256sum | cut -d' ' -f1)

measure() { # way direction
	local start end got
	start=$(date +%s.%N)
	if [ "$2" = in ]; then
		got=$(gen | remote 'cat | sha256sum' | cut -d' ' -f1)
	else
		got=$(remote "openssl enc -aes-128-ctr -nosalt -pass pass:halvane -pbkdf2 </dev/zero 2>/dev/null | head -c $((mib << 20)) | cat" </dev/null | sha256sum | cut -d' ' -f1)
	fi
	end=$(date +%s.%N)
	[ "$got" = "$want" ] || fail "$1 $2: the data arrived changed ($got)"
	awk -v w="$1" -v d="$2" -v s="$start" -v e="$end" -v m="$mib" \
		'BEGIN { printf "%-10s %-28s %8.2f s %9.1f MiB/s\n", w, d, e - s, m / (e - s) }'
}

session() { # way: starts the connector, waits for the tunnel, measures both directions, stops it
	"${run_connector[@]}" </dev/null >"$work/$1.out" 2>"$work/$1.err" &
	connector_pid=$!
	wait_connected "$work/$1.out"
	kinds=$(control GET /connections | python3 -c 'import json, sys
print(",".join(sorted({c["kind"] for c in json.load(sys.stdin)["connections"] if c["open"]})))')
	[ "$kinds" = "$2" ] || fail "expected an open $2 connection, the simulator carries: $kinds"
	measure "$1" "in  (service -> connector)"
	measure "$1" "out (connector -> service)"
	# The simulator's side is Python and may be the slower end; the connector's own CPU time
	# shows what each way costs us.
	awk -v w="$1" -v hz="$(getconf CLK_TCK)" '{ printf "%-10s connector CPU, both runs:    %8.2f s\n", w, ($14 + $15) / hz }' \
		"/proc/$connector_pid/stat"
	stop_pid "$connector_pid"
	connector_pid=
}

echo "$mib MiB through cat, each way, SHA-256 checked ($(nproc) cores)"
control POST /direct '{"mode": "open"}' >/dev/null
session direct direct
control POST /direct '{"mode": "refuse"}' >/dev/null
session websocket websocket
