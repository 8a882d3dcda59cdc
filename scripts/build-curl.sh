#!/bin/sh
# Builds the static libcurl the connector links against: Debian's curl source
# package (with Debian's own patches), configured for what the connector
# speaks to its service and nothing else: HTTP and HTTPS over OpenSSL, proxies
# from the environment, the threaded resolver.
#
# The distribution's libcurl is built for every protocol and brings some thirty
# shared libraries along (LDAP, Kerberos, RTMP, SSH, a second TLS library...);
# loading them cost an idle connector about 4 MiB of resident memory for code it
# never runs. Cached as scripts/source-build.sh describes; non-interactive and
# safe to run again or twice at once.
set -eu

CURL_VERSION=7.88.1

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/source-build.sh"

begin_source_build curl "$CURL_VERSION" "$repo/scripts/build-curl.sh" "$repo/scripts/source-build.sh"
fetch_source curl

# The trust locations are Debian's; the connector passes its own (OpenSSL's,
# with SSL_CERT_FILE and SSL_CERT_DIR honoured) on every request anyway.
(cd "$src" && ./configure -q --prefix="$prefix" \
	--disable-shared --enable-static --with-pic \
	--with-openssl \
	--with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
	--enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
	--disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
	--disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
	--disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-websockets \
	--disable-ntlm --disable-ntlm-wb --disable-cookies --disable-alt-svc --disable-hsts \
	--disable-doh --disable-netrc --disable-manual --disable-versioned-symbols \
	--without-libidn2 --without-libpsl --without-nghttp2 --without-brotli --without-zstd \
	--without-libssh2 --without-librtmp --without-gssapi --without-zlib --without-libgsasl \
	</dev/null)
make -s -C "$src/lib" -j2 >/dev/null
rm -rf "$prefix"
make -s -C "$src/lib" install >/dev/null
make -s -C "$src/include" install >/dev/null

finish_source_build
