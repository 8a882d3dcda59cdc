# Shared steps of the scripts that build a library from its Debian source
# package into the cache under ${HALVANE_DEPS:-$HOME/.cache/halvane-connector}.
# Sourced by scripts/build-*.sh (POSIX sh, `set -eu` in the caller).
#
# A copy lives in a directory named after the library, its version and a hash
# of the files that decide how it is built, so a change to any of them builds
# a fresh copy and an unchanged one costs nothing. A symlink named after the
# library points at the current copy; cmake/HalvaneSourceBuilt.cmake looks there.
# A lock file serialises concurrent runs; a ".complete" marker written last is
# what makes a copy count as cached.

# begin_source_build LIB VERSION FILE...: sets prefix; exits 0 when cached.
begin_source_build() {
	lib=$1 version=$2
	shift 2
	deps=${HALVANE_DEPS:-$HOME/.cache/halvane-connector}
	hash=$(cat "$@" | sha256sum | cut -c1-12)
	name="$lib-$version-$hash"
	prefix="$deps/$name"
	link="$deps/$lib"
	mkdir -p "$deps"
	if [ -f "$prefix/.complete" ]; then
		[ "$(readlink "$link" 2>/dev/null || true)" = "$name" ] || point_link
		echo "$lib: cached in $prefix"
		exit 0
	fi
	exec 9>"$deps/.$lib.lock"
	flock 9
	if [ -f "$prefix/.complete" ]; then # another run finished it while we waited
		point_link
		echo "$lib: cached in $prefix"
		exit 0
	fi
}

point_link() {
	# Relative target, so the cache directory can be moved as a whole.
	ln -sfn "$name" "$link.tmp.$$"
	mv -T "$link.tmp.$$" "$link"
}

# fetch_source PACKAGE: unpacks Debian's source package (with Debian's own
# patch series applied by dpkg-source) into a scratch directory; sets work
# (removed on exit) and src.
fetch_source() {
	# Source entry for the main archive only: the security archive's source
	# files are not served on our build machines, and bookworm-updates
	# carries the current point release's sources.
	src_list=/etc/apt/sources.list.d/halvane-src.sources
	want_src='Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
	as_root=
	[ "$(id -u)" -eq 0 ] || as_root=sudo
	if [ "$(cat "$src_list" 2>/dev/null || true)" != "$want_src" ]; then
		printf '%s\n' "$want_src" | $as_root tee "$src_list" >/dev/null
		$as_root apt-get update -q </dev/null
	elif ! apt-cache showsrc "$1" 2>/dev/null | grep -q "^Version: $version"; then
		$as_root apt-get update -q </dev/null
	fi

	work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-$lib.XXXXXX")
	trap 'rm -rf "$work"' EXIT INT TERM
	# The download is done as the calling user; a root caller gets apt's
	# harmless notice about the _apt sandbox.
	(cd "$work" && apt-get source -q "$1" </dev/null >/dev/null)
	src="$work/$1-$version"
	[ -d "$src" ] || {
		echo "$lib: apt-get source did not yield $1-$version" >&2
		exit 1
	}
}

finish_source_build() {
	touch "$prefix/.complete"
	point_link
	# Builds reach a copy only through the symlink, so older copies are unused.
	for old in "$deps/$lib-"*; do
		[ "$old" = "$prefix" ] || rm -rf "$old"
	done
	echo "$lib: built into $prefix"
}
