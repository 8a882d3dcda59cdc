# Finds the static libssh built by scripts/build-libssh.sh and provides the
# imported target halvane::libssh (archive, headers and the libraries the
# archive itself needs: OpenSSL's libcrypto, zlib, threads).
#
# The patched library lives outside the tree, in a cache shared by every
# checkout on the machine; HALVANE_LIBSSH_ROOT points elsewhere if needed.
# Debian's shared libssh must never be picked up instead: it lacks our
# additions and announces the wrong client identification, so only the
# given root is searched.

include(HalvaneDepsRoot)
set(HALVANE_LIBSSH_ROOT "${HALVANE_DEPS_ROOT}/libssh"
    CACHE PATH "Prefix of the patched static libssh (scripts/build-libssh.sh)")

find_path(HalvaneLibssh_INCLUDE_DIR libssh/libssh.h
          PATHS "${HALVANE_LIBSSH_ROOT}/include" NO_DEFAULT_PATH)
find_library(HalvaneLibssh_LIBRARY NAMES libssh.a
             PATHS "${HALVANE_LIBSSH_ROOT}/lib" NO_DEFAULT_PATH)
# The cached paths go through the "libssh" symlink, so a rebuild that moves
# the link is picked up; a root that vanished is searched for again.
if(HalvaneLibssh_LIBRARY AND NOT EXISTS "${HalvaneLibssh_LIBRARY}")
  unset(HalvaneLibssh_LIBRARY CACHE)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HalvaneLibssh
  REQUIRED_VARS HalvaneLibssh_LIBRARY HalvaneLibssh_INCLUDE_DIR
  FAIL_MESSAGE "run scripts/build-libssh.sh first (looked in ${HALVANE_LIBSSH_ROOT})")

if(HalvaneLibssh_FOUND AND NOT TARGET halvane::libssh)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(ZLIB REQUIRED)
  find_package(Threads REQUIRED)
  add_library(halvane::libssh STATIC IMPORTED GLOBAL)
  set_target_properties(halvane::libssh PROPERTIES
    IMPORTED_LOCATION "${HalvaneLibssh_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HalvaneLibssh_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
endif()
mark_as_advanced(HalvaneLibssh_INCLUDE_DIR HalvaneLibssh_LIBRARY)
