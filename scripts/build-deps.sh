#!/bin/sh
# The libraries built from Debian's source packages: libssh with our patch, and libcurl
# (cached after the first build, see scripts/source-build.sh). Builds as root, through sudo
# when run by another user. Non-interactive.
set -eu
scripts=$(cd "$(dirname "$0")" && pwd)
for lib in libssh curl; do
	if [ "$(id -u)" -eq 0 ]; then
		"$scripts/build-$lib.sh" </dev/null
	else
		sudo -E "$scripts/build-$lib.sh" </dev/null
	fi
done
