#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "core/run_context.h"
#include "core/state.h"

// Finding a LAN gateway by its code (UDP port 32145, IPv4).
namespace halvane::gateway {

// Searches the LAN for a gateway that holds the code (as typed): one proven request to
// 255.255.255.255 and to 224.0.0.251, then answers are read until 3 seconds have passed or
// the deadline comes, whichever is first. The first answer that echoes this search's nonce
// and proves the code becomes the relay: the sender's IPv4 address, the ports and the name
// as the gateway gave them, the normalised code. Everything else is ignored.
// Errors: "请先输入手机网关配对码" (code shorter than 6 bytes, nothing sent); the system's
// error when no socket can be opened; "没有发现手机网关，请确认手机与电脑在同一 Wi‑Fi，且手机网关已开启"
// when no proven answer came in time. With stop, the search also ends at once with the
// cancellation error when that run ends.
Result<relayConfig> discoverPhoneGateway(std::string_view code,
                                         std::chrono::steady_clock::time_point deadline,
                                         const RunContext* stop = nullptr);

}  // namespace halvane::gateway
