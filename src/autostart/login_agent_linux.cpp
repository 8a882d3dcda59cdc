// The login agent on Linux: a systemd user unit, enabled the way "systemctl --user enable"
// does it, by a link in default.target.wants.
#ifdef __linux__

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "autostart/constants.h"
#include "autostart/login_agent.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/os.h"

namespace halvane {
namespace {

// systemd looks for user units in $XDG_CONFIG_HOME/systemd/user, ~/.config/systemd/user
// without it, which is what userConfigDir() yields.
Result<std::string> unitDir() {
  auto base = userConfigDir();
  if (!base) return base.error();
  return joinPath(joinPath(*base, "systemd"), "user");
}

std::string wantsDirOf(const std::string& dir) {
  return joinPath(dir, std::string(kSystemdWantedBy) + ".wants");
}

}  // namespace

Result<std::string> loginAgentPath(const AgentPlan& plan) {
  auto dir = unitDir();
  if (!dir) return dir.error();
  return joinPath(*dir, plan.unitName);
}

Status writeLoginAgent(const AgentPlan& plan) {
  auto dir = unitDir();
  if (!dir) return dir.error();
  const std::string wants = wantsDirOf(*dir);
  if (auto st = makeDirs(wants, kAgentDirMode); !st) return st;
  if (auto st = replaceFile(joinPath(*dir, plan.unitName), systemdUnitText(plan), kAgentFileMode); !st) {
    return st;
  }
  // Relative, like the links that sit beside it, so it keeps working when the whole
  // configuration tree is moved or seen through another mount point.
  const std::string link = joinPath(wants, plan.unitName);
  const std::string target = "../" + plan.unitName;
  if (auto held = readLink(link); held && *held == target) return {};
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return Error::system("remove " + link, errno);
  if (::symlink(target.c_str(), link.c_str()) != 0) return Error::system("symlink " + link, errno);
  return {};
}

Status removeLoginAgent(const AgentPlan& plan) {
  // Without a configuration directory no unit can have been written either.
  auto dir = unitDir();
  if (!dir) return {};
  Status first;
  // The link first: a link left without its unit is reported by systemd at every login.
  for (const std::string& path : {joinPath(wantsDirOf(*dir), plan.unitName), joinPath(*dir, plan.unitName)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && first.ok())
      first = Error::system("remove " + path, errno);
  }
  if (auto st = removeStaleTemps(joinPath(*dir, plan.unitName)); !st && first.ok()) first = st;
  return first;
}

}  // namespace halvane

#endif  // __linux__
