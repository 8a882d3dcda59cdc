#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace halvane {

// Who the gateway is, as it tells the service on every pairing it relays.
struct GatewayIdentity {
  std::string deviceId;
  std::string managementToken;
  std::string name;
};

// A permitted operation, ready to go to the service: the method, the path below the
// connector API base, and the body (empty when the call had none); and the nonce of the
// envelope it came in, by which the server knows a call it has already opened.
struct RPCCall {
  std::string method;
  std::string path;
  std::string body;
  std::string nonce;
};

// An answer of the gateway's own: the status and its plain-text message; wrongCode marks an
// envelope that did not open with the code, a guess of it that counts against its sender.
struct RPCRefusal {
  unsigned status;
  std::string_view text;
  bool wrongCode = false;
};

inline constexpr RPCRefusal kBadRequest{400, "bad request"};
inline constexpr RPCRefusal kUnauthorized{401, "unauthorized"};
// Answered exactly like kUnauthorized.
inline constexpr RPCRefusal kWrongCode{401, "unauthorized", true};
inline constexpr RPCRefusal kSealFailed{500, "gateway error"};
inline constexpr RPCRefusal kBuildFailed{502, "gateway error"};
inline constexpr RPCRefusal kUpstreamUnavailable{502, "upstream unavailable"};
// More calls at the service than the gateway carries at once: answered at once, never queued.
inline constexpr RPCRefusal kBusy{503, "gateway busy"};

// Opens one request body (a sealed envelope): the call to forward, or why not. Anything
// that does not open with the code (kWrongCode when it is an envelope), or names an
// operation outside the permitted four, is 401; a pairing whose body is not a JSON object is 400. A pairing
// leaves with the gateway's own identity in place of whatever the client put under those names; the other
// operations carry the client's body byte for byte.
std::variant<RPCCall, RPCRefusal> openRPCRequest(std::string_view body, const std::string& code,
                                                 const GatewayIdentity& self);

// Seals the service's answer (status and body, however it looks) into the envelope text
// that goes back, with its final line feed; 500 when the body is not JSON. The body is
// embedded as the service wrote it, only the blanks between its tokens removed.
std::variant<std::string, RPCRefusal> sealRPCAnswer(const std::string& code, long status,
                                                    std::string_view body);

}  // namespace halvane
