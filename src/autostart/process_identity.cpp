#include "autostart/process_identity.h"

#include "autostart/config_dir.h"
#include "autostart/constants.h"
#include "core/option_table.h"
#include "core/text.h"
#include "platform/os.h"

namespace halvane {

ConnectorArguments scanConnectorArguments(const std::vector<std::string>& args) {
  ConnectorArguments out;
  for (size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    ++i;
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    if (auto eq = arg.find('=', 1); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // A value that happens to look like "--background" must not be mistaken for the switch.
    const ConnectorOption* option = findConnectorOption(name);
    bool takesValue = option && option->takesValue;
    if (takesValue && !hasValue) {
      if (i >= args.size()) break;
      value = args[i++];
    }
    if (name == "background") out.background = !hasValue || value == "true";
    if (name == "config-dir") out.configDir = std::string(value);
  }
  return out;
}

bool isConnectorExecutable(std::string_view path) {
  path = withoutDeletedMark(path);
  auto slash = path.rfind('/');
  std::string base = toLowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return base == toLowerASCII(kExecutableCopyName) || base == kExecutableName;
}

bool isConnectorProgram(const ProcessView& process) {
  if (isConnectorExecutable(process.executable)) return true;
  static const std::optional<FileIdentity> own = ownExecutableFile();
  return own && process.executableFile == own;
}

bool isBackgroundConnectorOf(const ProcessView& process, const std::string& absConfigDir,
                             const std::string& defaultDir) {
  if (!isConnectorProgram(process) || process.arguments.empty()) return false;
  ConnectorArguments args = scanConnectorArguments({process.arguments.begin() + 1, process.arguments.end()});
  if (!args.background) return false;
  // The entry cleans the value as written and uses the default when it is blank.
  std::string theirs;
  if (isBlank(args.configDir)) {
    theirs = defaultDir;
  } else if (args.configDir.front() == '/') {
    theirs = absolutePathFrom("/", args.configDir);
  } else if (!process.workingDir.empty()) {
    theirs = absolutePathFrom(process.workingDir, args.configDir);
  }
  // A directory that cannot be told is not this one: better leave a connector running than
  // kill a stranger.
  if (theirs.empty() || theirs.front() != '/') return false;
  return sameDirectory(theirs, absConfigDir);
}

}  // namespace halvane
