# Where scripts/build-*.sh keep the libraries they build from Debian's source
# packages: a cache shared by every checkout on the machine.
if(DEFINED ENV{HALVANE_DEPS})
  set(HALVANE_DEPS_ROOT "$ENV{HALVANE_DEPS}")
else()
  set(HALVANE_DEPS_ROOT "$ENV{HOME}/.cache/halvane-connector")
endif()
