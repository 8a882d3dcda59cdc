# The libraries that scripts/build-*.sh build from Debian's source packages
# live outside the tree, in a cache shared by every checkout on the machine
# ($HALVANE_DEPS, by default ~/.cache/halvane-connector), each behind a symlink
# named after it that points at the current copy.
#
# halvane_import_source_built(<name> HEADER <h> ARCHIVE <a> [LINK <libs>...] [DEFINES <d>...])
# defines the imported target halvane::<name>. Only the cache is searched: the
# distribution's build of the same library must never be picked up instead.
# HALVANE_<NAME>_ROOT points elsewhere if needed.

if(DEFINED ENV{HALVANE_DEPS})
  set(_halvane_deps "$ENV{HALVANE_DEPS}")
else()
  set(_halvane_deps "$ENV{HOME}/.cache/halvane-connector")
endif()

function(halvane_import_source_built name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER;ARCHIVE" "LINK;DEFINES")
  string(TOUPPER "${name}" upper)
  set(HALVANE_${upper}_ROOT "${_halvane_deps}/${name}"
      CACHE PATH "Prefix of the static ${name} (scripts/build-${name}.sh)")
  set(root "${HALVANE_${upper}_ROOT}")
  # The cached path goes through the symlink, so a rebuild that moves the link is
  # picked up; a copy that vanished is searched for again.
  if(HALVANE_${upper}_LIBRARY AND NOT EXISTS "${HALVANE_${upper}_LIBRARY}")
    unset(HALVANE_${upper}_LIBRARY CACHE)
  endif()
  find_path(HALVANE_${upper}_INCLUDE_DIR "${arg_HEADER}" PATHS "${root}/include" NO_DEFAULT_PATH)
  find_library(HALVANE_${upper}_LIBRARY NAMES "${arg_ARCHIVE}" PATHS "${root}/lib" NO_DEFAULT_PATH)
  if(NOT HALVANE_${upper}_INCLUDE_DIR OR NOT HALVANE_${upper}_LIBRARY)
    message(FATAL_ERROR "${name} not found in ${root}: run scripts/build-${name}.sh first")
  endif()
  mark_as_advanced(HALVANE_${upper}_INCLUDE_DIR HALVANE_${upper}_LIBRARY)

  add_library(halvane::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(halvane::${name} PROPERTIES
    IMPORTED_LOCATION "${HALVANE_${upper}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HALVANE_${upper}_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${arg_LINK}")
endfunction()
