/*
 * Turns a one-time code into a usable device configuration. pairDeviceWithOptions generates two
 * key pairs, sends their public halves in one request, and builds the saved state and the runtime
 * configuration from the reply. Local checks and key generation come before the request, and
 * saveRuntimeConfig is reached only once the reply's access key has parsed. The encoder and
 * decoder here fix the JSON shape of that exchange, and pairingOptions prepares its input.
 */
#include "service/pairing.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/keys.h"
#include "core/text.h"
#include "platform/os.h"
#include "service/http_client.h"
#include "service/wire.h"

namespace halvane {
namespace {

constexpr const char* kRedeemPath = "/redeem";
// Only "201 Created" means the code was redeemed and a device exists; a 200 is a refusal.
constexpr long kStatusCreated = 201;

}  // namespace

std::string encodePairingRequest(const pairingRequest& r) {
  // ordered_json writes keys in insertion order, so the order of these assignments is the order on
  // the wire; plain nlohmann::json would sort them.
  nlohmann::ordered_json j;
  j["code"] = r.Code;
  j["deviceName"] = r.DeviceName;
  j["username"] = r.Username;
  j["platform"] = r.Platform;
  j["machineId"] = r.MachineID;
  j["persistent"] = r.Persistent;
  // pairDeviceWithOptions trims both workspace fields first, so a path of only spaces is left out
  // as well.
  if (!r.WorkspacePath.empty()) j["workspacePath"] = r.WorkspacePath;
  if (!r.WorkspaceName.empty()) j["workspaceName"] = r.WorkspaceName;
  j["tunnelPublicKey"] = r.TunnelPublicKey;
  j["hostPublicKey"] = r.HostPublicKey;
  return encodeCompactJSON(j);
}

Result<pairingResponse> decodePairingResponse(std::string_view body) {
  auto parsed = parseReplyObject(body, "pairingResponse");
  if (!parsed) return parsed.error();
  const auto& j = *parsed;
  pairingResponse r;
  json::RecordReader read(j, "pairingResponse");
  read.text("deviceId", r.DeviceID)
      .text("deviceName", r.DeviceName)
      .text("accessPublicKey", r.AccessPublicKey)
      .boolean("persistent", r.Persistent)
      .text("managementToken", r.ManagementToken);
  if (const auto* w = read.member("workspace")) {
    pairedWorkspace ws;
    // note adds the nested decoder's result to the reader's status, which is checked once after
    // the last field; a bad workspace or tunnel therefore fails the whole reply.
    read.note(readPairedWorkspace(*w, ws));
    r.Workspace = ws;
  }
  if (const auto* t = read.member("tunnel")) read.note(readTunnelConfig(*t, r.Tunnel));
  read.text("error", r.Error);
  if (!read.status()) return read.status().error();
  return r;
}

PairingOptions pairingOptions(std::string configDir, std::string apiURL, std::optional<relayConfig> relay,
                              std::string code, bool persistent) {
  PairingOptions p;
  p.configDir = std::move(configDir);
  // Must come before relay is moved from below. With a relay, the apiURL argument is ignored.
  p.apiURL = relay ? relayAPIURL(*relay) : std::move(apiURL);
  p.relay = std::move(relay);
  p.code = std::move(code);
  p.persistent = persistent;
  return p;
}

Result<runtimeConfig> pairDeviceWithOptions(const PairingOptions& opts) {
  std::string code(trimSpace(opts.code));
  if (code.empty()) return Error("配对码不能为空");

  // A device asked to be kept must find a folder that keeps it: once the code is redeemed it
  // is spent, and a device that could not be saved would stay at the service unused.
  if (opts.persistent || opts.savePairing) {
    if (auto st = checkCanSaveDevice(opts.configDir); !st)
      return Error::wrap("配置目录无法保存设备，配对码未发送：", st.error());
  }

  // Only the authorizedKey text of each pair goes into the request; signer and fileText stay here
  // for the configuration and the key files.
  auto tunnelKey = generateSigner(kTunnelKeyComment);
  if (!tunnelKey) return tunnelKey.error();
  auto hostKey = generateSigner(kHostKeyComment);
  if (!hostKey) return hostKey.error();

  auto host = hostName();
  pairingRequest req;
  req.Code = code;
  // An unreadable host name doesn't stop pairing: the empty string makes pairingDeviceName use its
  // fixed fallback.
  req.DeviceName = pairingDeviceName(opts.deviceName, host ? *host : "");
  req.Username = currentUsername();
  req.Platform = kBuildOS;
  req.MachineID = currentMachineID();
  req.Persistent = opts.persistent;
  req.WorkspacePath = trimSpace(opts.workspacePath);
  req.WorkspaceName = trimSpace(opts.workspaceName);
  req.TunnelPublicKey = authorizedKey(tunnelKey->signer);
  req.HostPublicKey = authorizedKey(hostKey->signer);

  auto request = newJSONRequest("POST", apiEndpoint(opts.apiURL, kRedeemPath), encodePairingRequest(req));
  if (!request) return request.error();
  auto reply = connectorHTTPClient(opts.relay, kServiceExchangeTimeout).send(std::move(*request));
  if (!reply) return Error::wrap("无法访问 Halvane：", reply.error());
  // A body cut off midway ends here even under status 201, before any decoding.
  if (!reply->bodyError) return reply->bodyError.error();

  // Decoded whatever the status: a refusal carries its reason in the same record.
  auto resp = decodePairingResponse(reply->body);
  // An HTML error page sent with status 502, for example, is reported as unrecognised data with
  // "HTTP 502".
  if (!resp) return Error(format("Halvane 返回了无法识别的数据（HTTP %d）", reply->status));
  if (reply->status != kStatusCreated) {
    // The service's own text wins: a 409 with an empty error field gives "HTTP 409".
    if (!resp->Error.empty()) return Error(resp->Error);
    return Error(format("HTTP %d", reply->status));
  }

  auto accessKey = parseAuthorizedKey(resp->AccessPublicKey);
  if (!accessKey) return Error::wrap("服务器返回的设备访问公钥无效：", accessKey.error());

  savedState state;
  state.Version = kStateVersion;
  state.DeviceID = resp->DeviceID;
  state.DeviceName = resp->DeviceName;
  // Username and workspace come from the request, not from the reply.
  state.Username = req.Username;
  state.APIURL = opts.apiURL;
  state.WorkspacePath = req.WorkspacePath;
  state.WorkspaceName = req.WorkspaceName;
  state.ManagementToken = resp->ManagementToken;
  state.AccessPublicKey = resp->AccessPublicKey;
  state.Tunnel = resp->Tunnel;
  state.Relay = opts.relay;
  // The service's answer decides, not opts.persistent: if true was asked and the reply says false
  // or omits the key, the device is temporary, and without savePairing no files are written.
  state.Persistent = resp->Persistent;

  runtimeConfig cfg;
  cfg.State = state;
  cfg.TunnelSigner = tunnelKey->signer;
  cfg.HostSigner = hostKey->signer;
  cfg.AccessKey = *accessKey;
  cfg.Persistent = resp->Persistent;

  // A temporary device that nobody asked to keep exists only for this run: no files at all.
  if (resp->Persistent || opts.savePairing) {
    if (auto st = saveRuntimeConfig(opts.configDir, tunnelKey->fileText, hostKey->fileText, state); !st) {
      return Error::wrap("保存受信任设备配置失败：", st.error());
    }
    // Set only after a successful save, because refreshTunnelConfiguration writes a new endpoint
    // to disk only when this is true.
    cfg.Saved = true;
  }
  return cfg;
}

}  // namespace halvane
