#include "ui/web_ui.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>

#include "autostart/config_dir.h"
#include "base/format.h"
#include "core/encoding.h"
#include "core/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "ui/constants.h"
#include "ui/http_server.h"
#include "ui/native_window.h"
#include "ui/routes.h"
#include "ui/ui_state.h"

namespace halvane {
namespace {

// Starts the running executable as the background connector, in a session of its own so that
// it outlives this process and its terminal. Nothing is reported: the window is already gone,
// and the login agent starts the connector again at the next login anyway.
void handOverToBackground(const std::string& configDir) {
  auto exe = executablePath();
  if (!exe) return;
  std::vector<std::string> argv{*exe};
  for (auto& arg : backgroundHandOverArguments(configDir)) argv.push_back(std::move(arg));
  (void)spawnProcess(argv, SpawnOptions{.pipes = false, .newSession = true});
}

}  // namespace

std::vector<std::string> backgroundHandOverArguments(const std::string& configDir) {
  std::vector<std::string> args{"--background"};
  const std::string dir = absoluteConfigDir(configDir);
  if (!isDefaultConfigDir(dir)) {
    args.push_back("--config-dir");
    args.push_back(dir);
  }
  return args;
}

std::string newUIBasePath() {
  std::array<unsigned char, kUIBasePathRandomBytes> bytes{};
  // Without randomness the secret would be guessable; there is no UI then, only the terminal.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return "/" + encodeHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) + "/";
}

bool runWebUI(const std::string& configDir, const std::string& apiURL, RunConnectorFn runConnector) {
  auto state = newConnectorUIState(configDir, apiURL);
  auto server = UIHttpServer::listenLoopback();
  if (!server) {
    logf("本地界面无法启动：%v", server.error());
    return false;
  }
  const std::string base = newUIBasePath();
  if (base.empty()) return false;
  UIHandlerParts parts;
  parts.runConnector = std::move(runConnector);
  // The address carries the secret, so it is never printed, nor put in the browser's command
  // line: the window is started with a file of this user's that forwards it to the page.
  const std::string pageURL = format("http://127.0.0.1:%d%s", (*server)->port(), base);
  auto windowFile = writeWindowFile(pageURL, configDir);
  if (!windowFile) {
    logf("本地界面无法启动：%v", windowFile.error());
    return false;
  }
  // Gone as soon as the window has asked for the page (the router runs on the server's one
  // I/O thread), and at the end in any case.
  auto removeWindowFile = [path = *windowFile, removed = std::make_shared<bool>(false)] {
    if (*removed) return;
    *removed = true;
    ::unlink(path.c_str());
  };
  UIRouter routes = registerHandlers(state, base, std::move(parts));
  (*server)->serve([routes = std::move(routes), removeWindowFile, base](const UIRequest& head) {
    if (head.path == base) removeWindowFile();
    return routes(head);
  });
  Status window = launchNativeWindow(fileURL(*windowFile), configDir);

  bool resume;
  std::function<void()> cancel;
  {
    std::lock_guard lock(state->mu);
    resume = state->cfg && state->cfg->Persistent && state->resumeOnClose;
    cancel = state->cancel;
  }
  if (cancel) cancel();
  // An open folder dialog is a request in progress: the server waits for it.
  (*server)->shutdown();
  removeWindowFile();
  if (!window) {
    // The entry goes on with the terminal run, which serves the device itself: a background
    // connector started here as well would make two connectors hold one device's tunnel.
    logf("本地界面窗口失败：%v", window.error());
    return false;
  }
  if (resume) handOverToBackground(configDir);
  return true;
}

}  // namespace halvane
