#include "entry/dispatch.h"

#include <unistd.h>

#include <cerrno>

#include "autostart/constants.h"
#include "connector/assemble.h"
#include "core/console.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/version.h"
#include "entry/modes.h"
#include "platform/os.h"
#include "service/management.h"
#include "ui/native_ui.h"

namespace halvane {
namespace {

// One line from standard input, up to and without the line end; end of input or a read
// error yields what was read. Read byte by byte so nothing beyond the line is consumed.
std::string readLineFromStdin() {
  std::string line;
  char c;
  for (;;) {
    auto n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

StatusFn terminalStatus(bool background) {
  if (background) return logStatusLines();
  return [](const std::string& line) { printOut(line + "\n"); };
}

Result<runtimeConfig> obtainDevice(const EntryContext& ctx) {
  std::string code(trimSpace(ctx.options.code));
  if (!code.empty()) return pairMode(ctx, code, false);

  auto loaded = loadRuntimeConfig(ctx.configDir);
  if (loaded) {
    printOut(format("已识别设备：%s\n", loaded->State.DeviceName));
    return loaded;
  }
  if (isUntrusted(loaded.error())) return untrustedConfigDirError(loaded.error());
  if (!loaded.error().isNotFound()) return Error::wrap("连接器启动失败：", loaded.error());
  if (ctx.background) return Error("尚未配对，请在 Halvane 生成一次性配对码后连接。");
  printOut("请输入 Halvane 显示的一次性配对码：");
  return pairMode(ctx, std::string(trimSpace(readLineFromStdin())), true);
}

constexpr const char* kPairOnlyKeepsNothing =
    "--pair-only 需要同时给出 --save-pairing（保存设备）或 --persistent（保存并在登录时自动启动），"
    "否则配对不会保存；配对码未发送，仍可使用。";

// Whether a device is saved, as obtainDevice will find it: any other failure of the load is
// obtainDevice's to report.
bool deviceSaved(const std::string& dir) {
  auto loaded = loadRuntimeConfig(dir);
  return loaded || !loaded.error().isNotFound();
}

// A mode's failure: bare with a line end to standard error, and exit status 1. With a log
// file (background mode) the line goes there too, with its time; without one the logger
// would only print it a second time.
int failed(const Error& e) {
  if (!logGoesToStandardError()) logLine(e.message());
  printErr(e.message() + "\n");
  return 1;
}

// A run that learnt that the service no longer knows the device. The folder is marked, so
// that the login agent's later starts end at once instead of asking the service again at
// every login; the next pairing clears the mark. The terminal run ends with the error as
// before; the background one says in its log what to do and ends with the status that the
// agent does not restart.
int deviceRemoved(const EntryContext& ctx, const Error& e) {
  if (auto st = markDeviceRemoved(ctx.configDir); !st) logf("无法记录设备已移除：%v", st.error());
  if (!ctx.background) return failed(e);
  logLine(
      format("设备已被 Halvane 移除或授权已失效（%v），后台连接已停止，登录时也不再自动连接。"
             "请在 Halvane 生成新的配对码，然后运行 halvane-connector --code 配对码 --persistent 重新配对。",
             e));
  printErr(e.message() + "\n");
  return kExitDeviceRemoved;
}

}  // namespace

Error untrustedConfigDirError(const Error& cause) {
  return Error(
      format("配置目录不安全，已拒绝使用：%v。配置目录须归本人所有且其他用户不可写（例如 chmod 700 该目录），"
             "上级目录须归本人或 root 所有；state.json、tunnel_key、host_key 须归本人所有且权限为 0600"
             "（例如 chmod 600 这些文件）；不属于本人的目录请勿使用，可用 --config-dir 另选目录。",
             cause));
}

int runMain(const std::string& program, const std::vector<std::string>& args) {
  ParsedOptions parsed = parseOptions(args);
  if (parsed.outcome == ParsedOptions::Outcome::kHelp) {
    printErr(usageText(program));
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::kError) {
    printErr(parsed.problem + "\n" + (parsed.withUsage ? usageText(program) : std::string()));
    return 2;
  }

  assembleConnector();

  EntryContext ctx;
  ctx.options = parsed.options;
  const Options& opts = ctx.options;
  if (opts.version) {
    printOut(format("Halvane Connector %s (%s/%s)\n", kConnectorVersion, kBuildOS, kBuildArch));
    return 0;
  }

  if (isBlank(opts.configDir)) {
    // Looked up only when needed: a start that names its directory must not fail because
    // the environment gives no default (no $HOME, as under some service managers).
    auto defaultDir = connectorConfigDir();
    if (!defaultDir) return failed(Error::wrap("无法确定配置目录：", defaultDir.error()));
    ctx.configDir = *defaultDir;
  } else {
    // The value is cleaned as written: a directory name may really begin or end with blanks.
    ctx.configDir = cleanPath(opts.configDir);
  }
  ctx.apiURL = opts.api;
  ctx.background = opts.background;
  ctx.status = terminalStatus(opts.background);

  // Before any mode uses the folder: another account that can write it could have put its
  // own access key in the device record, or a link where the pid file goes. Reset only needs
  // the folder sound: it removes the files, so it is the way out of files with a bad mode.
  if (Status trusted = opts.reset ? checkPrivateDir(ctx.configDir) : checkSavedDevice(ctx.configDir);
      !trusted && isUntrusted(trusted.error()))
    return failed(untrustedConfigDirError(trusted.error()));

  // Reads only: before every mode that could start, stop or change a connector.
  if (opts.status) return statusMode(ctx);

  if (opts.reset) {
    auto st = resetMode(ctx);
    return st ? 0 : failed(st.error());
  }

  // An empty code, untrimmed: a code of blanks is a terminal start that asks for the code.
  if (!opts.background && opts.code.empty() && runNativeUI(ctx.configDir, ctx.apiURL, &runProductConnector))
    return 0;

  if (opts.background) {
    // Quietly: the agent starts it at every login, and the log already says why it stopped.
    // A start with a code pairs anew, which clears the mark.
    if (trimSpace(opts.code).empty() && deviceMarkedRemoved(ctx.configDir)) return kExitDeviceRemoved;
    if (auto st = backgroundSetup(ctx); !st) return failed(st.error());
  }

  // A pairing that nobody keeps spends the one-time code and leaves a device at the service
  // that no later run can use; refused before the code is asked for or sent.
  if (opts.pairOnly && !opts.addWorkspace && !opts.persistent && !opts.savePairing &&
      (!trimSpace(opts.code).empty() || !deviceSaved(ctx.configDir))) {
    printErr(std::string(kPairOnlyKeepsNothing) + "\n");
    return 2;
  }

  auto cfg = obtainDevice(ctx);
  if (!cfg) return failed(cfg.error());

  if (opts.addWorkspace) {
    auto st = addWorkspaceMode(ctx, *cfg);
    return st ? 0 : failed(st.error());
  }
  if (opts.pairOnly) {
    printOut(format("设备配对完成：%s\n", cfg->State.DeviceName));
    return 0;
  }
  auto st = runMode(ctx, *cfg);
  if (st) return 0;
  if (isConnectorAuthorizationError(st.error())) return deviceRemoved(ctx, st.error());
  return failed(st.error());
}

}  // namespace halvane
