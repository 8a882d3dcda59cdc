// The gateway's RPC handler as a LAN peer reaches it: the request body as it arrives, and
// the same bytes sealed under the right code, so the plaintext reader behind a valid tag
// gets them too; and any service answer on the way back. Never crash; a relayed pairing
// always leaves with the gateway's own identity, another call with a body that is JSON, and
// an answer's body comes back out of its seal as the service wrote it (blanks removed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_fields.h"
#include "core/json_raw.h"
#include "gateway/protocol/envelope.h"
#include "gateway/protocol/rpc.h"
#include "gateway/server/rpc_handler.h"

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
  } else if (call && !call->body.empty() && !json::parse(call->body)) {
    std::abort();
  }

  auto answer = sealRPCAnswer(code, 200, input);
  if (auto* text = std::get_if<std::string>(&answer)) {
    auto env = gateway::decodeGatewayEnvelope(*text);
    if (!env) std::abort();
    auto payload = gateway::openGatewayText(code, env->Nonce, env->Data);
    if (!payload) std::abort();
    auto response = gateway::readRPCResponse(*payload);
    if (!response || response->Status != 200) std::abort();
    // A null body reads as none, as a missing one does.
    std::string sent = input.empty() ? std::string() : json::compact(input);
    if (sent == "null") sent.clear();
    if (gateway::bodyBytes(response->Body) != sent) std::abort();
  }
  return 0;
}
