#include "gateway/server/rpc_handler.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_fields.h"
#include "core/text.h"
#include "gateway/protocol/envelope.h"
#include "gateway/protocol/rpc.h"

namespace halvane {
namespace {

// A member name as a case-insensitive JSON reader sees it: ASCII letters folded, and the two
// non-ASCII letters that simple case folding maps onto ASCII ones (KELVIN SIGN to k, LONG S
// to s), since a reader on the service's side may fold them as well.
std::string foldName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      out += name[i];
    }
  }
  return toLowerASCII(out);
}

// The gateway's own members of a relayed pairing. Members the client sent under the same
// names in any letter case go first: the service reads names without regard to case, and
// a client's "GatewayName" must not stand beside (or win over) the gateway's own.
void setGatewayMembers(nlohmann::json& body, const GatewayIdentity& self) {
  const std::pair<std::string_view, const std::string*> members[] = {
      {"gatewayDeviceId", &self.deviceId},
      {"gatewayManagementToken", &self.managementToken},
      {"gatewayName", &self.name},
  };
  for (auto it = body.begin(); it != body.end();) {
    bool ours = false;
    for (const auto& [name, value] : members) ours = ours || foldName(it.key()) == toLowerASCII(name);
    it = ours ? body.erase(it) : std::next(it);
  }
  for (const auto& [name, value] : members) body[std::string(name)] = *value;
}

}  // namespace

std::variant<RPCCall, RPCRefusal> openRPCRequest(std::string_view body, const std::string& code,
                                                 const GatewayIdentity& self) {
  auto envelope = gateway::decodeGatewayEnvelope(body);
  if (!envelope) return kUnauthorized;
  auto payload = gateway::openGatewayText(code, envelope->Nonce, envelope->Data);
  if (!payload) return kWrongCode;

  auto request = gateway::readRPCRequest(*payload);
  if (!request || !gateway::isRelayedOperation(request->Method, request->Path)) return kUnauthorized;
  RPCCall call{request->Method, request->Path, {}, envelope->Nonce};

  if (call.path == "/redeem") {
    if (!request->Body) return kBadRequest;
    auto object = json::parse(*request->Body);
    if (!object || !object->is_object()) return kBadRequest;
    setGatewayMembers(*object, self);
    // Compact, members in alphabetical order (the library's own order), <, > and & escaped
    // as the service's own encoder writes them.
    call.body = json::encode(*object, -1);
  } else if (request->Body) {
    call.body = *request->Body;  // the client's bytes, unchanged
  }
  return call;
}

std::variant<std::string, RPCRefusal> sealRPCAnswer(const std::string& code, long status,
                                                    std::string_view body) {
  gateway::gatewayRPCResponse response{status, std::nullopt};
  if (!body.empty()) {
    // The body travels as a JSON value, so an answer that is not JSON (an HTML error page,
    // a body cut at the read limit) cannot be sealed.
    if (!json::parse(body)) return kSealFailed;
    response.Body = std::string(body);
  }
  auto envelope = gateway::sealGatewayText(code, gateway::encodeRPCResponse(response));
  if (!envelope) return kSealFailed;
  return gateway::encodeGatewayEnvelope(*envelope) + "\n";
}

}  // namespace halvane
