#!/usr/bin/env bash
# Installs the Debian packages named in the given lists (scripts/packages-*.txt: one name a
# line, # comments) that are not installed yet. Non-interactive; does nothing when every
# package is there.
set -euo pipefail

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for list in "$@"; do
  while read -r p; do
    # A Node.js installed from elsewhere carries its own npm, which Debian's would clash with.
    if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done < <(grep -v '^\s*\(#\|$\)' "$list")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -q </dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
