// The entry's pairing branch: a code from --code or typed at the prompt becomes a device.
#include "core/text.h"
#include "entry/fatal.h"
#include "entry/modes.h"
#include "service/pairing.h"

namespace halvane {

runtimeConfig pairMode(const EntryContext& ctx, const std::string& code, bool fromPrompt) {
  const Options& o = ctx.options;
  // The gateway client is not part of this build. Pairing directly instead would register a
  // device that the user meant to reach the service through the phone.
  if (!fromPrompt && !isBlank(o.viaPhone))
    fatalf("连接器启动失败：%v", "此版本尚不支持经手机连接（--via-phone）");

  PairingOptions p;
  p.configDir = ctx.configDir;
  // The prompt path never goes through a gateway, so it always uses --api itself.
  p.apiURL = fromPrompt ? o.api : ctx.apiURL;
  p.code = code;
  p.persistent = o.persistent;
  p.workspacePath = o.workspace;
  p.workspaceName = o.workspaceName;
  p.deviceName = o.deviceName;
  p.savePairing = o.savePairing;
  auto cfg = pairDeviceWithOptions(p);
  if (!cfg) fatalf("连接器启动失败：%v", cfg.error());
  return std::move(*cfg);
}

}  // namespace halvane
