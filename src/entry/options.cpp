#include "entry/options.h"

#include <algorithm>
#include <variant>

#include "service/api.h"

namespace halvane {
namespace {

struct OptionDef {
  const char* name;
  const char* usage;
  std::variant<std::string Options::*, bool Options::*> field;
};

const std::vector<OptionDef>& optionTable() {
  static const std::vector<OptionDef> table = [] {
    std::vector<OptionDef> t = {
        {"code", "一次性配对码", &Options::code},
        {"api", "Halvane connector API", &Options::api},
        {"background", "后台启动", &Options::background},
        {"reset", "清除本机保存的配对", &Options::reset},
        {"version", "显示版本", &Options::version},
        {"workspace", "配对后自动添加的远程工作区目录", &Options::workspace},
        {"workspace-name", "远程工作区名称", &Options::workspaceName},
        {"persistent", "保存连接并设置登录时自动启动", &Options::persistent},
        {"config-dir", "连接器配置目录", &Options::configDir},
        {"device-name", "设备显示名称", &Options::deviceName},
        {"pair-only", "只完成配对，不启动连接", &Options::pairOnly},
        {"add-workspace", "将 --workspace 添加到 Halvane", &Options::addWorkspace},
        {"lan-gateway", "同时启用手机局域网网关", &Options::lanGateway},
        {"gateway-code", "手机局域网网关配对码", &Options::gatewayCode},
        {"via-phone", "经手机连接，格式为 手机IP[:API端口[:隧道端口]]", &Options::viaPhone},
        {"phone-code", "手机局域网网关配对码", &Options::phoneCode},
        {"save-pairing", "保存设备密钥但不改变开机自启选择", &Options::savePairing},
    };
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return std::string(a.name) < b.name; });
    return t;
  }();
  return table;
}

Options defaults() {
  Options o;
  o.api = kDefaultAPIBaseURL;
  return o;
}

ParsedOptions failure(std::string problem) {
  ParsedOptions p;
  p.outcome = ParsedOptions::Outcome::kError;
  p.problem = std::move(problem);
  return p;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  result.options = defaults();
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto& table = optionTable();
    auto def = std::find_if(table.begin(), table.end(), [&](const OptionDef& d) { return name == d.name; });
    if (def == table.end()) {
      if (name == "h" || name == "help") {
        result.outcome = ParsedOptions::Outcome::kHelp;
        return result;
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (auto* flag = std::get_if<bool Options::*>(&def->field)) {
      if (!hasValue || value == "true") {
        result.options.*(*flag) = true;
      } else if (value == "false") {
        result.options.*(*flag) = false;
      } else {
        return failure("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failure("flag needs an argument: -" + name);
      value = args[i++];
    }
    result.options.*std::get<std::string Options::*>(def->field) = value;
  }
  return result;
}

std::vector<OptionInfo> optionList() {
  const Options d = defaults();
  std::vector<OptionInfo> out;
  for (const auto& def : optionTable()) {
    OptionInfo info{def.name, def.usage, false, {}};
    if (auto* text = std::get_if<std::string Options::*>(&def.field)) {
      info.takesValue = true;
      info.defaultValue = d.*(*text);
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& option : optionList()) {
    out += "  -" + option.name;
    if (option.takesValue) out += " string";
    out += "\n    \t" + option.usage;
    if (!option.defaultValue.empty()) out += " (default \"" + option.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace halvane
