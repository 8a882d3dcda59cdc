#!/usr/bin/env bash
# The local web UI's cost: the executable's code size, and the idle resident memory of a
# connected UI run, of a UI waiting unpaired, and of a plain terminal run of the same device,
# all against one service simulator. A small script stands in for the browser window: it
# connects through the page's API, waits, disconnects and closes. A measurement, not a test.
#
#   bench/ui_idle.sh [BUILD_DIR]     (default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
connector="$build/halvane-connector"
sim="$repo/tools/service-sim/halvane-service-sim"
[ -x "$connector" ] || { echo "no connector at $connector" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-ui-bench.XXXXXX")
. "$repo/tools/service-sim/sim.sh"
trap sim_cleanup EXIT
fail() {
	echo "bench: $*" >&2
	tail -n 20 "$work"/*.err "$work/sim.log" >&2 2>/dev/null || true
	exit 1
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

cat >"$work/window" <<'SH'
#!/bin/sh
# The window: connect when asked to, report when connected, wait to be closed.
url="${1#--app=}"
if [ "$BENCH_CONNECT" = 1 ]; then
	curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' "${url}api/connect"
	until curl -s "${url}api/state" | grep -q '"connected":true'; do sleep 0.1; done
fi
touch "$BENCH_DIR/shown"
until [ -e "$BENCH_DIR/close" ]; do sleep 0.1; done
curl -s -o /dev/null "${url}api/disconnect"
SH
chmod +x "$work/window"

start_sim
mkdir -p "$work/home"
base_env=(env -u HTTPS_PROXY -u https_proxy -u DISPLAY -u WAYLAND_DISPLAY SSL_CERT_FILE="$ca_file"
	HOME="$work/home" XDG_CONFIG_HOME="$work/xdg")
code=$(control POST /codes '{}' | json_field code)
"${base_env[@]}" "$connector" --api "$api_url" --config-dir "$work/config" --code "$code" --pair-only \
	--save-pairing </dev/null >"$work/pair.out" 2>"$work/pair.err" || fail "pairing failed"

# The plain run: the terminal connector of the saved device, connected and idle.
"${base_env[@]}" "$connector" --config-dir "$work/config" </dev/null >"$work/plain.out" 2>"$work/plain.err" &
connector_pid=$!
wait_connected "$work/plain.out"
sleep 3
plain=$(rss_kib "$connector_pid")
stop_pid "$connector_pid"
connector_pid=

ui_run() { # name config-dir connect(0/1): prints the connector's idle RSS in KiB
	local dir=$work/$1
	mkdir -p "$dir"
	"${base_env[@]}" DISPLAY=:0 HALVANE_BROWSER="$work/window" BENCH_DIR="$dir" BENCH_CONNECT="$3" \
		"$connector" --config-dir "$2" </dev/null >"$work/$1.out" 2>"$work/$1.err" &
	connector_pid=$!
	for _ in $(seq 600); do
		[ -e "$dir/shown" ] && break
		kill -0 "$connector_pid" 2>/dev/null || fail "the UI run $1 ended early"
		sleep 0.1
	done
	[ -e "$dir/shown" ] || fail "the UI run $1 did not show its window"
	sleep 3
	rss_kib "$connector_pid"
	touch "$dir/close"
	wait "$connector_pid" || true
	connector_pid=
}
ui_connected=$(ui_run ui-connected "$work/config" 1)
ui_unpaired=$(ui_run ui-unpaired "$work/empty-config" 0)

read -r text data bss _ < <(size "$connector" | tail -n 1)
printf 'executable %s: text %d B, data %d B, bss %d B, file %d B\n' "$connector" "$text" "$data" "$bss" \
	"$(stat -c %s "$connector")"
printf '%-28s %8s\n' "idle run" "RSS KiB"
printf '%-28s %8d\n' "terminal, connected" "$plain" "UI, connected" "$ui_connected" "UI, unpaired" "$ui_unpaired"
