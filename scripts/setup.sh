#!/usr/bin/env bash
# Installs every Debian package the connector, its tests and its demo need, builds the
# static libssh (patched) and libcurl from Debian's sources (cached), and builds the
# connector into build/.
# Non-interactive; safe to run again (installed packages and the cached library are kept).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

mapfile -t packages < <(grep -v '^\s*\(#\|$\)' scripts/packages.txt)
missing=()
for p in "${packages[@]}"; do
  # A Node.js installed from elsewhere carries its own npm, which Debian's would clash with.
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# The libraries built from Debian's source packages (cached after the first build).
for lib in libssh curl; do
  if [ "$(id -u)" -eq 0 ]; then
    "scripts/build-$lib.sh" </dev/null
  else
    sudo -E "scripts/build-$lib.sh" </dev/null
  fi
done

# playwright-core for the browser tests, at the version the lock file pins. It drives
# Debian's chromium and never downloads a browser of its own.
(cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error </dev/null)

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
echo "setup: built $build_dir/halvane-connector"
