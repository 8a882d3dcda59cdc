#pragma once

#include <string>

#include "core/error.h"

namespace halvane {

// Copies the running executable into the configuration directory and writes the per-user
// login agent that starts the copy in background mode at every login.
Status installAutostart(const std::string& configDir);

}  // namespace halvane
