#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/state.h"

// The relay settings a user gives as an address and a gateway code.
namespace halvane::gateway {

// Reads "IP[:API port[:tunnel port]]" and the code as typed. The address is trimmed, the
// code normalised; a missing port keeps its default (32146, 32147), an empty one too
// ("host::82" sets only the tunnel port). Every ":" separates a port, so IPv6 literals are
// refused. Errors: "请填写手机地址和手机网关配对码", "手机地址格式应为 IP[:API端口[:隧道端口]]",
// "手机 API 端口无效", "手机隧道端口无效".
Result<relayConfig> parseRelayConfig(std::string_view address, std::string_view code);

}  // namespace halvane::gateway
