# Finds the static libcurl built by scripts/build-curl.sh and provides the
# imported target halvane::curl (archive, headers, and what the archive needs:
# OpenSSL's libssl and libcrypto, threads).
#
# Only the given root is searched: the distribution's libcurl would work, but
# it loads some thirty shared libraries the connector never uses.

include(HalvaneDepsRoot)
set(HALVANE_CURL_ROOT "${HALVANE_DEPS_ROOT}/curl"
    CACHE PATH "Prefix of the static libcurl (scripts/build-curl.sh)")

find_path(HalvaneCurl_INCLUDE_DIR curl/curl.h
          PATHS "${HALVANE_CURL_ROOT}/include" NO_DEFAULT_PATH)
find_library(HalvaneCurl_LIBRARY NAMES libcurl.a
             PATHS "${HALVANE_CURL_ROOT}/lib" NO_DEFAULT_PATH)
# As for libssh: the cached path goes through the symlink; search again if it vanished.
if(HalvaneCurl_LIBRARY AND NOT EXISTS "${HalvaneCurl_LIBRARY}")
  unset(HalvaneCurl_LIBRARY CACHE)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HalvaneCurl
  REQUIRED_VARS HalvaneCurl_LIBRARY HalvaneCurl_INCLUDE_DIR
  FAIL_MESSAGE "run scripts/build-curl.sh first (looked in ${HALVANE_CURL_ROOT})")

if(HalvaneCurl_FOUND AND NOT TARGET halvane::curl)
  find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
  find_package(Threads REQUIRED)
  add_library(halvane::curl STATIC IMPORTED GLOBAL)
  set_target_properties(halvane::curl PROPERTIES
    IMPORTED_LOCATION "${HalvaneCurl_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HalvaneCurl_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
endif()
mark_as_advanced(HalvaneCurl_INCLUDE_DIR HalvaneCurl_LIBRARY)
