# Shell helpers for scripts that drive the service simulator (the demo, benchmarks).
# Source it after setting: work (a scratch directory), sim (the simulator's path) and a
# fail() function; it provides sim_pid, connector_pid and the functions below.
sim_pid=
connector_pid=

stop_pid() { # pid: SIGTERM, up to 5 s, then SIGKILL; always reaped
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops what was started and removes the scratch directory; meant for `trap ... EXIT`.
sim_cleanup() {
  stop_pid "$connector_pid"
  stop_pid "$sim_pid"
  rm -rf "$work"
}

# Waits up to 60 s for the connector ($connector_pid) to print its success line to the
# given output file; fails when it ends first or the time runs out.
wait_connected() { # output file
  local i
  for i in $(seq 600); do
    grep -q "连接成功" "$1" 2>/dev/null && return 0
    kill -0 "$connector_pid" 2>/dev/null || fail "the connector ended before it connected"
    sleep 0.1
  done
  fail "the connector did not connect within 60 s"
}

# Reads one field of a JSON document on stdin: a dotted path (devices.0.tunnel.remotePort).
json_field() {
  python3 -c 'import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1].split("."):
    v = v[int(k)] if isinstance(v, list) else v[k]
print(v)' "$1"
}

# One call of the simulator's control API (plain HTTP on the loopback interface).
control() { # method path [json body]
  python3 -c 'import sys, urllib.request
req = urllib.request.Request(sys.argv[1], data=sys.argv[3].encode() if len(sys.argv) > 3 else None, method=sys.argv[2])
with urllib.request.urlopen(req, timeout=15) as r:
    sys.stdout.write(r.read().decode())' "$control_url$2" "$1" "${3:-}"
}

# Starts the simulator in $work/sim and sets sim_pid, api_url, control_url, ca_file and
# access_key from its ready line.
start_sim() {
  "$sim" --state-dir "$work/sim" --quiet </dev/null >"$work/sim.json" 2>"$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/sim.json" ] && break
    kill -0 "$sim_pid" 2>/dev/null || fail "the simulator did not start"
    sleep 0.1
  done
  [ -s "$work/sim.json" ] || fail "the simulator did not become ready"
  local info
  info=$(head -n 1 "$work/sim.json")
  api_url=$(json_field apiUrl <<<"$info")
  control_url=$(json_field controlUrl <<<"$info")
  ca_file=$(json_field caFile <<<"$info")
  access_key=$(json_field accessKey <<<"$info")
}
