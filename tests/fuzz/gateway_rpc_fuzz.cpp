// The gateway's RPC handler as a LAN peer reaches it: the request body as it arrives, and
// the same bytes sealed under the right code, so the plaintext reader behind a valid tag
// gets them too; and any service answer on the way back. Never crash; a relayed pairing
// always leaves with the gateway's own identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "gateway/envelope.h"
#include "gateway/rpc_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvane;
  const std::string code = "ABCDEF";
  const GatewayIdentity self{"gw-id", "gw-token", "gw"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)openRPCRequest(input, code, self);

  auto sealed = gateway::sealGatewayText(code, input);
  if (!sealed) std::abort();
  auto opened = openRPCRequest(gateway::encodeGatewayEnvelope(*sealed), code, self);
  if (auto* call = std::get_if<RPCCall>(&opened); call && call->path == "/redeem") {
    auto body = nlohmann::json::parse(call->body, nullptr, false);
    if (!body.is_object() || body.value("gatewayDeviceId", "") != "gw-id" ||
        body.value("gatewayManagementToken", "") != "gw-token" || body.value("gatewayName", "") != "gw") {
      std::abort();
    }
  }

  auto answer = sealRPCAnswer(code, 200, input);
  if (auto* text = std::get_if<std::string>(&answer)) {
    auto env = gateway::decodeGatewayEnvelope(*text);
    if (!env || !gateway::openGatewayPayload(code, env->Nonce, env->Data)) std::abort();
  }
  return 0;
}
