#pragma once

#include <memory>
#include <optional>
#include <string>

#include "autostart/run_lock.h"
#include "core/log.h"
#include "core/runtime_config.h"
#include "entry/options.h"

namespace halvane {

// The entry's working values, handed to each mode.
struct EntryContext {
  Options options;
  std::string configDir;
  std::string apiURL;  // --api, or the gateway's URL when --via-phone chooses one
  StatusFn status;     // the terminal status callback
  bool background = false;
  // Held from background set-up to the end of the process; a terminal run takes its own.
  std::shared_ptr<ConnectorRunLock> runLock;
};

// Each mode lives beside the subsystem's entry code that serves it; the dispatch in
// dispatch.cpp calls them in its fixed order. A mode that fails returns the whole line the
// user is shown; the dispatch logs and prints it and the process ends with status 1.

// The user's line for a configuration directory or device file that another account could
// have written or read (isUntrusted), with how to put it right.
Error untrustedConfigDirError(const Error& cause);

// --reset: stop the background connector, revoke at the service, clear, report what happened
// (removed at the service too, or not told there, which is a failure naming the device, or
// nothing saved).
Status resetMode(const EntryContext& ctx);
// --background: pid file, connector.log, and the clean-up at the end of the process.
Status backgroundSetup(EntryContext& ctx);
// Pairs with a code (from --code, or typed at the prompt).
Result<runtimeConfig> pairMode(const EntryContext& ctx, const std::string& code, bool fromPrompt);
// --via-phone and --phone-code: no relay when --via-phone is blank; "auto" searches the LAN,
// anything else is an address. "手机网关设置无效：%v" when neither gives a gateway.
Result<std::optional<relayConfig>> relayFromOptions(const Options& o);
// --add-workspace.
Status addWorkspaceMode(const EntryContext& ctx, const runtimeConfig& cfg);
// --status: the device, whether a connector of the folder runs and is connected, the log;
// 0 when connected, 1 otherwise.
int statusMode(const EntryContext& ctx);
// The terminal run until the first interrupt or termination signal.
Status runMode(const EntryContext& ctx, const runtimeConfig& cfg);

}  // namespace halvane
