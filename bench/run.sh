#!/usr/bin/env bash
# The tunnel benchmark: builds what is needed, then prints the table (several minutes).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh" build >/dev/null
exec /usr/bin/python3 "$repo/bench/tunnel_bench.py" --exe "$repo/build/halvane-connector" "$@"
