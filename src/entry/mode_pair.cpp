// The entry's pairing branch: a code from --code or typed at the prompt becomes a device.
#include "core/text.h"
#include "entry/modes.h"
#include "gateway/protocol/relay_config.h"
#include "service/pairing.h"

namespace halvane {

Result<runtimeConfig> pairMode(const EntryContext& ctx, const std::string& code, bool fromPrompt) {
  const Options& o = ctx.options;
  PairingOptions p;
  p.configDir = ctx.configDir;
  // The prompt path never goes through a gateway, so it always uses --api itself.
  p.apiURL = fromPrompt ? o.api : ctx.apiURL;
  if (!fromPrompt) {
    // The gateway's URL stands in for --api; the relay is saved with the device, so every
    // later request and the tunnel go through the same gateway.
    auto relay = relayFromOptions(o);
    if (!relay) return relay.error();
    p.relay = std::move(*relay);
    if (p.relay) p.apiURL = gateway::relayAPIURL(*p.relay);
  }
  p.code = code;
  p.persistent = o.persistent;
  p.workspacePath = o.workspace;
  p.workspaceName = o.workspaceName;
  p.deviceName = o.deviceName;
  p.savePairing = o.savePairing;
  auto cfg = pairDeviceWithOptions(p);
  if (!cfg) return Error::wrap("连接器启动失败：", cfg.error());
  return cfg;
}

}  // namespace halvane
