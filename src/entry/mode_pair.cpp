// The entry's pairing branch: a code from --code or typed at the prompt becomes a device.
#include "core/text.h"
#include "entry/modes.h"
#include "service/pairing.h"

namespace halvane {

Result<runtimeConfig> pairMode(const EntryContext& ctx, const std::string& code, bool fromPrompt) {
  const Options& o = ctx.options;
  // The prompt path never goes through a gateway, so it always uses --api itself.
  std::optional<relayConfig> relay;
  if (!fromPrompt) {
    auto fromOptions = relayFromOptions(o);
    if (!fromOptions) return fromOptions.error();
    relay = std::move(*fromOptions);
  }
  PairingOptions p =
      pairingOptions(ctx.configDir, fromPrompt ? o.api : ctx.apiURL, std::move(relay), code, o.persistent);
  p.workspacePath = o.workspace;
  p.workspaceName = o.workspaceName;
  p.deviceName = o.deviceName;
  p.savePairing = o.savePairing;
  auto cfg = pairDeviceWithOptions(p);
  if (!cfg) return Error::wrap("连接器启动失败：", cfg.error());
  return cfg;
}

}  // namespace halvane
