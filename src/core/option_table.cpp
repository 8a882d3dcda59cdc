#include "core/option_table.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvane {
namespace {

// Alphabetical, so that the usage text, the manual page and a lookup see one order.
constexpr std::array<ConnectorOption, 18> kOptions = {{
    {"add-workspace", "将 --workspace 添加到 Halvane", false},
    {"api", "Halvane connector API", true},
    {"background", "后台启动", false},
    {"code", "一次性配对码", true, true},
    {"config-dir", "连接器配置目录", true},
    {"device-name", "设备显示名称", true},
    {"gateway-code", "手机局域网网关配对码", true, true},
    {"lan-gateway", "同时启用手机局域网网关", false},
    {"pair-only", "只完成配对，不启动连接", false},
    {"persistent", "保存连接并设置登录时自动启动", false},
    {"phone-code", "手机局域网网关配对码", true, true},
    {"reset", "清除本机保存的配对", false},
    {"save-pairing", "保存设备密钥但不改变开机自启选择", false},
    {"status", "显示连接器是否在运行、是否已连接", false},
    {"version", "显示版本", false},
    {"via-phone", "经手机连接，格式为 手机IP[:API端口[:隧道端口]]", true},
    {"workspace", "配对后自动添加的远程工作区目录", true},
    {"workspace-name", "远程工作区名称", true},
}};
static_assert(std::is_sorted(kOptions.begin(), kOptions.end(),
                             [](const ConnectorOption& a, const ConnectorOption& b) {
                               return a.name < b.name;
                             }));

}  // namespace

std::span<const ConnectorOption> connectorOptions() {
  return kOptions;
}

const ConnectorOption* findConnectorOption(std::string_view name) {
  auto it = std::find_if(kOptions.begin(), kOptions.end(),
                         [&](const ConnectorOption& o) { return o.name == name; });
  return it == kOptions.end() ? nullptr : &*it;
}

void hideSecretOptionValues(int argc, char** argv) {
  for (int i = 1; i < argc;) {
    std::string_view arg = argv[i] ? argv[i] : "";
    // A word that is not an option, or "--": the entry refuses any that is not last and
    // ends before anything runs; a lone "--" at the end leaves nothing to scan.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // The entry refuses these and ends before anything runs.
    if (name.empty() || name[0] == '-' || name[0] == '=') return;
    char* value = nullptr;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = argv[i] + (name.data() - arg.data()) + eq + 1;
      name = name.substr(0, eq);
    }
    ++i;
    const ConnectorOption* option = findConnectorOption(name);
    // An unknown option or -h: the entry ends at once.
    if (!option) return;
    if (!option->takesValue) continue;
    if (!value) {
      if (i >= argc || !argv[i]) return;
      value = argv[i++];
    }
    if (option->secret) std::memset(value, '*', std::strlen(value));
  }
}

}  // namespace halvane
