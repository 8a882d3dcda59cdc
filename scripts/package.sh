#!/usr/bin/env bash
# Builds the Debian package of the connector: a release build in a folder of its own (no tests,
# fuzz targets or benchmarks), installed into a staging root, stripped, with the dependencies
# that dpkg-shlibdeps reads off the executable, packed by dpkg-deb. Prints the package's path on
# its last line.
#
#   scripts/package.sh [OUTPUT_DIR]     default: the build folder ($HALVANE_PACKAGE_BUILD,
#                                       else build-package)
#
# Non-interactive; a second run rebuilds only what changed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build=${HALVANE_PACKAGE_BUILD:-$repo/build-package}
out=${1:-$build}

scripts/install-packages.sh scripts/packages-demo.txt scripts/packages-package.txt
# The libraries built from Debian's source packages (cached after the first build).
scripts/build-deps.sh

changelog=packaging/changelog
version=$(dpkg-parsechangelog -l "$changelog" -SVersion)
# The dates inside the package (the manual page's, the files') are the release's, so that
# one source builds one package.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -STimestamp)
export SOURCE_DATE_EPOCH

# Debian's flags: its optimisation level (-O2; CMake's -O3 only adds false warnings of GCC 12)
# and hardening (stack protector, fortified calls, read-only relocations, immediate binding,
# position-independent executable). No debugging information: the executable is stripped and
# no debug package is made. GCC 12 misreads libstdc++'s own string appends under
# _FORTIFY_SOURCE as overlapping copies (its bug 105329), hence -Wno-restrict.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
flags() { dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DHALVANE_TESTS=OFF -DHALVANE_FUZZ=OFF -DHALVANE_SANITIZE=OFF -DHALVANE_PACKAGE=ON \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS) -Wno-restrict" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)" --target halvane-connector halvane_manpage halvane_icons

project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "${version%-*}" != "$project_version" ]; then
  echo "package: $changelog is at $version, the project at $project_version: add a changelog entry" >&2
  exit 1
fi

stage="$build/stage"
root="$stage/root"
rm -rf "$stage"
mkdir -p "$root"
DESTDIR="$root" cmake --install "$build" >/dev/null

# As dh_strip and dh_compress would leave them.
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/halvane-connector"
gzip -9n "$root/usr/share/man/man1/halvane-connector.1" "$root/usr/share/doc/halvane-connector/changelog.Debian"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/halvane-connector"

# dpkg-shlibdeps wants a source package around the files it looks at.
mkdir -p "$stage/debian"
printf 'Source: halvane-connector\n\nPackage: halvane-connector\nArchitecture: amd64\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -e root/usr/bin/halvane-connector 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || {
  echo "package: dpkg-shlibdeps found no dependencies" >&2
  exit 1
}

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: halvane-connector
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Halvane <connector@halvane.com>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: chromium | google-chrome-stable | microsoft-edge-stable | brave-browser, zenity | kdialog
Section: net
Priority: optional
Homepage: https://halvane.com/
Description: makes this computer reachable from the Halvane web service
 The connector pairs this computer with the Halvane web service through a
 one-time code and holds an outbound reverse SSH tunnel to the service, so
 that no inbound port is opened: directly, inside a WebSocket over HTTPS
 where SSH is blocked, or through a phone or another connector on the LAN.
 Commands from the service run in a login shell through a small SSH server
 on the loopback interface that admits only the service's access key.
 .
 On a desktop it shows its page in a browser app window; a persistent
 pairing connects again at every login through a systemd user unit.
CONTROL
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -newermt "@$SOURCE_DATE_EPOCH" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out"
deb="$(cd "$out" && pwd)/halvane-connector_${version}_$(dpkg --print-architecture).deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
