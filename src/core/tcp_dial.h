#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/run_context.h"
#include "platform/fd.h"

namespace halvane {

// TCP to host:port: the name lookup and then each address in turn, all within limit and
// abandoned at once when the run stops. The connection comes back non-blocking, with
// keep-alive probes, no Nagle delay and a TCP user timeout (core/limits.h). Errors read
// "dial tcp: lookup <host>: …", "dial tcp <host:port>: connect: …", "… timed out after <limit>".
Result<UniqueFd> dialTcp(const RunContext& ctx, const std::string& host, std::int64_t port,
                         std::chrono::seconds limit);

}  // namespace halvane
