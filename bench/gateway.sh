#!/usr/bin/env bash
# The gateway benchmark (root: it makes two network namespaces): builds what is needed, then
# prints the relayed tunnel's throughput next to the direct one's and the gateway's memory.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh" build >/dev/null
exec /usr/bin/python3 "$repo/bench/gateway_bench.py" --exe "$repo/build/halvane-connector" "$@"
