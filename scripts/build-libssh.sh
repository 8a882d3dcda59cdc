#!/bin/sh
# Builds the static libssh the connector links against: Debian's libssh
# 0.10.6 source package (with Debian's own patches), our patch from
# third_party/libssh, and our client identification compiled in.
# Cached as scripts/source-build.sh describes; non-interactive and safe to
# run again or twice at once.
set -eu

LIBSSH_VERSION=0.10.6
CLIENT_BANNER='SSH-2.0-Halvane-Connector'

repo=$(cd "$(dirname "$0")/.." && pwd)
patch_file="$repo/third_party/libssh/halvane-libssh.patch"
. "$repo/scripts/source-build.sh"

begin_source_build libssh "$LIBSSH_VERSION" "$patch_file" "$repo/scripts/build-libssh.sh" \
	"$repo/scripts/source-build.sh"
fetch_source libssh
patch -d "$src" -p1 --forward --batch <"$patch_file"

# Compile definitions set through a project include are escaped by CMake
# for the generator; a quoted -D in CFLAGS loses its quotes in the shell.
cat >"$work/halvane-defs.cmake" <<DEFS
add_compile_definitions(CLIENT_BANNER_SSH2="$CLIENT_BANNER")
DEFS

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
# Installed in place (the paths end up in libssh's own CMake files).
rm -rf "$prefix"
cmake --install "$work/build"

# The identification must be in the archive; a silently ignored define
# would announce the library's default name to every server.
grep -q "$CLIENT_BANNER" "$prefix/lib/libssh.a" || {
	echo "libssh: $CLIENT_BANNER missing from the built library" >&2
	exit 1
}

finish_source_build
