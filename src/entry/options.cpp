#include "entry/options.h"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/option_table.h"
#include "service/api.h"

namespace halvane {
namespace {

constexpr const char* kOperandRefused =
    "连接器不接受选项以外的参数：一次性配对码请用 --code 给出，或不带 --code 启动，在提示时输入。";

using Field = std::variant<std::string Options::*, bool Options::*>;

// Where each option of the connector's table lands. A name of the table without a field here
// is refused like an unknown option (the options test checks that every one has its field).
std::optional<Field> fieldOf(std::string_view name) {
  static const std::pair<std::string_view, Field> kFields[] = {
      {"add-workspace", &Options::addWorkspace},
      {"api", &Options::api},
      {"background", &Options::background},
      {"code", &Options::code},
      {"config-dir", &Options::configDir},
      {"device-name", &Options::deviceName},
      {"gateway-code", &Options::gatewayCode},
      {"lan-gateway", &Options::lanGateway},
      {"pair-only", &Options::pairOnly},
      {"persistent", &Options::persistent},
      {"phone-code", &Options::phoneCode},
      {"reset", &Options::reset},
      {"save-pairing", &Options::savePairing},
      {"status", &Options::status},
      {"version", &Options::version},
      {"via-phone", &Options::viaPhone},
      {"workspace", &Options::workspace},
      {"workspace-name", &Options::workspaceName},
  };
  for (const auto& [n, field] : kFields) {
    if (n == name) return field;
  }
  return std::nullopt;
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
    // The connector takes no operands: a word after the options was most often meant as the
    // code, and ignoring it (and everything after it) would prompt and drop the options that
    // follow. "--" is still accepted, but only at the end.
    bool endMark = arg == "--";
    if (arg.size() < 2 || arg[0] != '-' || endMark) {
      if (endMark && i + 1 == args.size()) break;
      ParsedOptions refused = failure(kOperandRefused);
      refused.withUsage = false;
      return refused;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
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
    const ConnectorOption* option = findConnectorOption(name);
    std::optional<Field> field = option ? fieldOf(name) : std::nullopt;
    if (!field) {
      if (name == "h" || name == "help") {
        result.outcome = ParsedOptions::Outcome::kHelp;
        return result;
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (auto* flag = std::get_if<bool Options::*>(&*field)) {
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
    result.options.*std::get<std::string Options::*>(*field) = value;
  }
  return result;
}

std::vector<OptionInfo> optionList() {
  const Options d = defaults();
  std::vector<OptionInfo> out;
  for (const ConnectorOption& option : connectorOptions()) {
    OptionInfo info{std::string(option.name), std::string(option.usage), option.takesValue, {}};
    if (auto field = fieldOf(option.name)) {
      if (auto* text = std::get_if<std::string Options::*>(&*field)) info.defaultValue = d.*(*text);
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string codePromptAdvice() {
  return "在多人共用的电脑上，请不要在命令行中给出 --code：连接器启动后会立即抹去 --code、--gateway-code 和 "
         "--phone-code 的值，但在此之前其他本机用户可以从进程列表中读到它们。请不带 --code "
         "启动，在提示时从标准输入"
         "输入一次性配对码。";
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
  out += "\n" + codePromptAdvice() + "\n";
  return out;
}

}  // namespace halvane
