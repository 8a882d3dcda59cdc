#include "ui/ui_state.h"

#include <cstdio>

#include "autostart/autostart.h"
#include "base/format.h"
#include "ui/constants.h"

namespace halvane {

std::string uiLogEntry(const std::tm& t, std::string_view line) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d  ", t.tm_hour, t.tm_min, t.tm_sec);
  std::string entry = stamp;
  entry.append(line);
  return entry;
}

bool connectedAfterLine(bool current, std::string_view line) {
  // The prefix test comes first: a success line that also names an earlier failure is a
  // success.
  if (line.starts_with("连接成功")) return true;
  for (std::string_view word : {"中断", "失败", "断开"}) {
    if (line.find(word) != std::string_view::npos) return false;
  }
  return current;
}

void connectorUIState::appendLogLocked(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  logs.push_back(uiLogEntry(local, line));
  while (logs.size() > kUILogLimitLines) logs.pop_front();
}

void connectorUIState::notify(const std::string& line) {
  std::lock_guard lock(mu);
  status = line;
  errorText.clear();
  connected = connectedAfterLine(connected, line);
  appendLogLocked(line);
}

nlohmann::json connectorUIState::publicState() const {
  std::lock_guard lock(mu);
  nlohmann::json out = {
      {"paired", cfg != nullptr}, {"running", running}, {"connected", connected}, {"busy", busy},
      {"status", status},         {"error", errorText},
  };
  out["logs"] = logs.empty() ? nlohmann::json(nullptr) : nlohmann::json(logs);
  out["workspace"] =
      workspace ? nlohmann::json{{"id", workspace->ID}, {"name", workspace->Name}, {"path", workspace->Path}}
                : nlohmann::json(nullptr);
  if (cfg) {
    out["deviceName"] = cfg->State.DeviceName;
    out["persistent"] = cfg->Persistent;
    // The gateway's code and ports stay on this side: the page shows where it connects, and
    // the code is a secret of the pairing.
    if (cfg->State.Relay) out["relay"] = {{"host", cfg->State.Relay->Host}, {"name", cfg->State.Relay->Name}};
  }
  return out;
}

std::shared_ptr<connectorUIState> newConnectorUIState(const std::string& configDir,
                                                      const std::string& apiURL) {
  auto state = std::make_shared<connectorUIState>(configDir, apiURL);
  auto loaded = loadRuntimeConfig(configDir);
  if (!loaded) return state;
  // The UI takes the connection over from a background connector started earlier; two
  // connectors of one device would keep replacing each other's tunnel.
  stopBackgroundConnector(configDir);
  if (!loaded->State.ManagementToken.empty()) {
    state->resumeOnClose = loaded->Persistent;
    state->cfg = std::make_shared<const runtimeConfig>(std::move(*loaded));
    state->status = "已读取持久连接设置";
    state->appendLogLocked("已读取持久连接设置；点击“连接设备”即可连接。");
    return state;
  }
  // A pairing from before management tokens can neither refresh its tunnel nor be revoked
  // from here; the only way on is a new pairing.
  if (Status cleared = clearLocalConnectorSettings(configDir); !cleared) {
    state->status = "清除本机连接设置失败";
    state->errorText = format("清除本机连接设置失败：%v", cleared.error());
    state->appendLogLocked(state->errorText);
    return state;
  }
  state->status = "旧版连接需要重新配对";
  state->appendLogLocked("已安全清除旧版连接器设置；请在网页生成一个新的配对码。");
  return state;
}

void connectorUIState::rereadSavedDeviceLocked() {
  auto loaded = loadRuntimeConfig(configDir);
  cfg = loaded ? std::make_shared<const runtimeConfig>(std::move(*loaded)) : nullptr;
}

}  // namespace halvane
