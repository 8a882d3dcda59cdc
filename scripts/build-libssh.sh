#!/bin/sh
# Builds the static libssh the connector links against: Debian's libssh
# 0.10.6 source package (with Debian's own patches), our patch from
# third_party/libssh, and our client identification compiled in.
#
# The result is cached under ${HALVANE_DEPS:-$HOME/.cache/halvane-connector}
# in a directory named after a hash of the patch and of this script, so a
# change to either builds a fresh copy and an unchanged one costs nothing.
# The symlink "libssh" in the same directory points at the current copy;
# cmake/FindHalvaneLibssh.cmake looks there.
#
# Non-interactive and safe to run again or twice at once (a lock file
# serialises concurrent runs).
set -eu

LIBSSH_VERSION=0.10.6
CLIENT_BANNER='SSH-2.0-Halvane-Connector'

repo=$(cd "$(dirname "$0")/.." && pwd)
patch_file="$repo/third_party/libssh/halvane-libssh.patch"
script_file="$repo/scripts/build-libssh.sh"
deps=${HALVANE_DEPS:-$HOME/.cache/halvane-connector}

hash=$(cat "$patch_file" "$script_file" | sha256sum | cut -c1-12)
name="libssh-$LIBSSH_VERSION-$hash"
prefix="$deps/$name"
link="$deps/libssh"

is_complete() {
	[ -f "$prefix/.complete" ] && [ -f "$prefix/lib/libssh.a" ] &&
		[ -f "$prefix/include/libssh/libssh.h" ]
}

point_link() {
	# Relative target, so the cache directory can be moved as a whole.
	ln -sfn "$name" "$link.tmp.$$"
	mv -T "$link.tmp.$$" "$link"
}

mkdir -p "$deps"
if is_complete; then
	[ "$(readlink "$link" 2>/dev/null || true)" = "$name" ] || point_link
	echo "libssh: cached in $prefix"
	exit 0
fi

exec 9>"$deps/.libssh.lock"
flock 9
if is_complete; then # another run finished it while we waited
	point_link
	echo "libssh: cached in $prefix"
	exit 0
fi

# Source entry for the main archive only: the security archive's source
# files are not served on our build machines, and bookworm-updates carries
# the current libssh source there.
src_list=/etc/apt/sources.list.d/halvane-src.sources
want_src='Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
if [ "$(cat "$src_list" 2>/dev/null || true)" != "$want_src" ]; then
	as_root=
	[ "$(id -u)" -eq 0 ] || as_root=sudo
	printf '%s\n' "$want_src" | $as_root tee "$src_list" >/dev/null
	$as_root apt-get update -q </dev/null
elif ! apt-cache showsrc libssh 2>/dev/null | grep -q "^Version: $LIBSSH_VERSION"; then
	as_root=
	[ "$(id -u)" -eq 0 ] || as_root=sudo
	$as_root apt-get update -q </dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-libssh.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

cd "$work"
# apt-get source runs dpkg-source -x, which applies Debian's patch series.
# The download is done as the calling user; a root caller gets apt's
# harmless notice about the _apt sandbox.
apt-get source -q "libssh" </dev/null
src="$work/libssh-$LIBSSH_VERSION"
[ -d "$src" ] || {
	echo "libssh: apt-get source did not yield libssh-$LIBSSH_VERSION" >&2
	exit 1
}
patch -d "$src" -p1 --forward --batch <"$patch_file"

# Compile definitions set through a project include are escaped by CMake
# for the generator; a quoted -D in CFLAGS loses its quotes in the shell.
cat >"$work/halvane-defs.cmake" <<EOF
add_compile_definitions(CLIENT_BANNER_SSH2="$CLIENT_BANNER")
EOF

cmake -S "$src" -B "$work/build" -G Ninja \
	-DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_PROJECT_INCLUDE="$work/halvane-defs.cmake" \
	-DCMAKE_INSTALL_PREFIX="$prefix" \
	-DCMAKE_INSTALL_LIBDIR=lib \
	-DCMAKE_POSITION_INDEPENDENT_CODE=ON \
	-DBUILD_SHARED_LIBS=OFF \
	-DBUILD_STATIC_LIB=OFF \
	-DWITH_EXAMPLES=OFF \
	-DUNIT_TESTING=OFF \
	-DCLIENT_TESTING=OFF \
	-DSERVER_TESTING=OFF \
	-DWITH_GSSAPI=OFF \
	-DWITH_ZLIB=ON \
	-DWITH_GCRYPT=OFF \
	-DWITH_MBEDTLS=OFF \
	-DWITH_SERVER=ON \
	-DWITH_PCAP=OFF \
	-DWITH_SYMBOL_VERSIONING=OFF </dev/null
cmake --build "$work/build" -j2
# Installed in place (the paths end up in libssh's own CMake files); the
# .complete marker written last is what makes the copy count as cached.
rm -rf "$prefix"
cmake --install "$work/build"

# The identification must be in the archive; a silently ignored define
# would announce the library's default name to every server.
grep -q "$CLIENT_BANNER" "$prefix/lib/libssh.a" || {
	echo "libssh: $CLIENT_BANNER missing from the built library" >&2
	exit 1
}

touch "$prefix/.complete"
point_link
echo "libssh: built into $prefix"
