#pragma once

#include "base/error.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "tunnel/stream.h"

namespace halvane {

// Opens the WebSocket tunnel on the service's HTTPS port and returns it as a stream. The
// run's stop ends the opening, not the stream (the session closes that).
Result<TunnelStream> dialHTTPSConnectorTunnel(const RunContext& ctx, const runtimeConfig& cfg);

}  // namespace halvane
