#include "service/management.h"

#include <array>

#include "base/format.h"
#include "core/json_fields.h"
#include "core/keys.h"
#include "core/text.h"
#include "service/http_client.h"
#include "service/wire.h"

namespace halvane {
namespace {

constexpr const char* kTunnelPath = "/tunnel";
constexpr const char* kWorkspacesPath = "/workspaces";
constexpr std::int64_t kMaxPort = 65535;

// The refusal markers the service puts into texts of a device whose authorization is gone.
constexpr std::array<std::string_view, 4> kAuthorizationMarkers = {"授权已失效", "授权无效", "重新配对",
                                                                   "unauthorized"};

bool validEndpointText(std::string_view s) {
  return !isBlank(s) && s.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

bool validPort(std::int64_t p) {
  return p >= 1 && p <= kMaxPort;
}

}  // namespace

Result<std::string> connectorManagementRequest(const std::string& method, const std::string& path,
                                               nlohmann::json fields, const runtimeConfig& cfg,
                                               const RunContext* cancel) {
  // A device paired by an earlier release has no management credentials at all.
  if (cfg.State.DeviceID.empty() || cfg.State.ManagementToken.empty()) {
    return Error("当前连接来自旧版连接器，请重新配对后再使用此功能");
  }
  if (!fields.is_object()) fields = nlohmann::json::object();
  // The credentials go in the body only: headers and URLs end up in proxy and server logs.
  fields["deviceId"] = cfg.State.DeviceID;
  fields["managementToken"] = cfg.State.ManagementToken;
  // nlohmann::json keeps object keys sorted, so the body's keys are in alphabetical order.
  const std::string body = encodeCompactJSON(fields);
  auto exchange = [&]() -> Result<std::string> {
    auto request = newJSONRequest(method, apiEndpoint(cfg.State.APIURL, path), body);
    if (!request) return request.error();
    request->cancel = cancel;

    auto reply = connectorHTTPClient(cfg.State.Relay, kServiceExchangeTimeout).send(std::move(*request));
    if (!reply) return Error::wrap("无法访问 Halvane：", reply.error());
    if (!reply->bodyError) return reply->bodyError.error();
    if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);

    std::string text = decodeErrorReply(reply->body);
    if (text.empty()) return Error(format("HTTP %d", reply->status));
    return Error(text);
  };
  auto result = exchange();
  // Through a gateway an answer is not bound to its request: whoever holds the code, or
  // recorded an answer, can hand back "authorization gone", after which the device is
  // forgotten. The service is asked once more (a new request, sealed afresh); only a second
  // such answer stands. A recording cannot serve twice: the transport refuses an answer
  // whose envelope it has opened before.
  if (!result && cfg.State.Relay && isConnectorAuthorizationError(result.error()) &&
      !(cancel && cancel->stopped())) {
    result = exchange();
  }
  return result;
}

Result<pairedWorkspace> addRemoteWorkspace(const std::string& path, const std::string& name,
                                           const runtimeConfig& cfg) {
  nlohmann::json fields = {{"workspacePath", std::string(trimSpace(path))},
                           {"workspaceName", std::string(trimSpace(name))}};
  auto body = connectorManagementRequest("POST", kWorkspacesPath, std::move(fields), cfg);
  if (!body) return body.error();
  return decodeWorkspaceReply(*body);
}

Result<runtimeConfig> refreshTunnelConfiguration(const std::string& configDir, const StatusFn& status,
                                                 const runtimeConfig& cfg, const RunContext* cancel) {
  auto body = connectorManagementRequest("POST", kTunnelPath, nlohmann::json::object(), cfg, cancel);
  if (!body) return body.error();

  auto decoded = decodeTunnelReply(*body);
  if (!decoded) return Error::wrap("服务器返回的连接入口无效：", decoded.error());
  const tunnelConfig& tunnel = *decoded;

  if (!validEndpointText(tunnel.Host) || !validPort(tunnel.Port) || !validEndpointText(tunnel.Username) ||
      !validPort(tunnel.RemotePort)) {
    return Error("服务器返回的连接入口字段无效");
  }
  // The same parser that pins the key when the tunnel connects: a key accepted here but
  // rejected there would stop every later run.
  if (auto key = parseAuthorizedKey(tunnel.HostPublicKey); !key) {
    return Error::wrap("服务器返回的 SSH 主机密钥无效：", key.error());
  }

  if (tunnel == cfg.State.Tunnel) return cfg;

  runtimeConfig updated = cfg;
  updated.State.Tunnel = tunnel;
  // A device kept only in memory has no key files; a lone state.json would later load as a
  // broken set, so its new endpoint lives for this run only.
  if (cfg.Saved) {
    if (auto st = saveStateOnly(configDir, updated.State); !st) {
      return Error::wrap("保存迁移后的连接入口失败：", st.error());
    }
  }
  if (status) status("已验证服务器迁移并安全更新连接入口。");
  return updated;
}

bool isConnectorAuthorizationError(const Error& err) {
  std::string text = toLowerASCII(trimSpace(err.message()));
  for (auto marker : kAuthorizationMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

ForgottenDevice forgetDevice(const runtimeConfig* saved, const std::function<Status()>& clearLocal) {
  ForgottenDevice out;
  if (saved && !saved->State.ManagementToken.empty()) {
    auto deleted = connectorManagementRequest("DELETE", "/device", nlohmann::json::object(), *saved);
    if (deleted) {
      out.service = ServiceRemoval::kRemoved;
    } else {
      out.service = isConnectorAuthorizationError(deleted.error()) ? ServiceRemoval::kAlreadyGone
                                                                   : ServiceRemoval::kFailed;
      out.failure = deleted.error();
    }
  }
  out.cleared = clearLocal();
  return out;
}

}  // namespace halvane
