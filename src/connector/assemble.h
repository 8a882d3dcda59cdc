#pragma once

#include <string>

#include "base/error.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"

namespace halvane {

// The product's subsystems wired together, once at the start of the process, before any
// mode: every service client built with a device's relay settings sends sealed requests
// through its LAN gateway from then on (pairing, refresh, workspaces, removal), and the
// tunnel of such a device reaches its server through that gateway's tunnel relay.
void assembleConnector();

// runConnector with the product's parts, in the shape the UI takes it.
Status runProductConnector(const RunContext& ctx, const std::string& configDir, StatusFn status,
                           runtimeConfig cfg);

}  // namespace halvane
