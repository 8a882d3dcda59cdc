#!/usr/bin/env bash
# The connector doing its job on this machine, start to finish: a service simulator (HTTPS
# API with a test CA, a real OpenSSH tunnel server), a one-time code, pairing, the reverse
# tunnel, and a command run through it with the real ssh client, the way the service runs
# commands on a paired computer. Everything it starts is stopped again by its pid, also when
# a step fails. Needs no input; run scripts/setup.sh first.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
connector=${HALVANE_CONNECTOR:-$repo/build/halvane-connector}
sim="$repo/tools/service-sim/halvane-service-sim"

if [ ! -x "$connector" ]; then
  echo "demo: $connector not found; run scripts/setup.sh first" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-demo.XXXXXX")
. "$repo/tools/service-sim/sim.sh"
trap sim_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "demo: $*" >&2
  for f in connector.out connector.err sim.log; do
    if [ -s "$work/$f" ]; then
      echo "--- $f" >&2
      tail -n 20 "$work/$f" >&2
    fi
  done
  exit 1
}

echo "== Starting the service simulator (HTTPS API, OpenSSH tunnel server) on the loopback interface"
start_sim
echo "   API $api_url"

code=$(control POST /codes '{}' | json_field code)
echo "== The service shows the one-time pairing code $code"

echo "== Pairing and connecting: $connector --api $api_url --code $code"
mkdir -p "$work/home"
# HOME and XDG_CONFIG_HOME inside the scratch directory: the demo leaves no trace in yours.
SSL_CERT_FILE="$ca_file" HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" \
  "$connector" --api "$api_url" --code "$code" --config-dir "$work/config" \
  </dev/null >"$work/connector.out" 2>"$work/connector.err" &
connector_pid=$!
wait_connected "$work/connector.out"
sed 's/^/   connector: /' "$work/connector.out"

devices=$(control GET /devices)
remote_port=$(json_field devices.0.tunnel.remotePort <<<"$devices")
user=$(json_field devices.0.username <<<"$devices")

command='echo hello from $(hostname); uname -a'
echo "== The service runs a command through the tunnel: ssh -p $remote_port $user@127.0.0.1 '$command'"
if ! output=$(ssh -F none -p "$remote_port" -i "$access_key" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=15 \
  "$user@127.0.0.1" "$command" </dev/null); then
  fail "the command through the tunnel failed"
fi
echo "== What came back through the tunnel:"
printf '%s\n' "$output" | sed 's/^/   /'

echo "== Stopping the connector (SIGINT) and the simulator"
kill -INT "$connector_pid"
status=0
wait "$connector_pid" || status=$?
connector_pid=
echo "   connector exited with status $status"
[ "$status" -eq 0 ] || fail "the connector did not end cleanly"
echo "== Demo complete"
