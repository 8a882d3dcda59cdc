// The login agent on macOS: a launchd property list in ~/Library/LaunchAgents, which launchd
// reads at the user's next login.
#ifdef __APPLE__

#include <unistd.h>

#include <cerrno>

#include "autostart/constants.h"
#include "autostart/login_agent.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/os.h"

namespace halvane {
namespace {

// The user's home is $HOME, as launchd's own per-user agents are found there.
Result<std::string> agentDir() {
  auto home = homeDir();
  if (!home) return home.error();
  return joinPath(joinPath(*home, "Library"), "LaunchAgents");
}

}  // namespace

Result<std::string> loginAgentPath(const AgentPlan& plan) {
  auto dir = agentDir();
  if (!dir) return dir.error();
  return joinPath(*dir, plan.label + ".plist");
}

Status writeLoginAgent(const AgentPlan& plan) {
  auto dir = agentDir();
  if (!dir) return dir.error();
  if (auto st = makeDirs(*dir, kAgentDirMode); !st) return st;
  return replaceFile(joinPath(*dir, plan.label + ".plist"), launchAgentPlist(plan), kAgentFileMode);
}

Status removeLoginAgent(const AgentPlan& plan) {
  // Without a home directory no property list can have been written either.
  auto path = loginAgentPath(plan);
  if (!path) return {};
  Status first;
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) first = Error::system("remove " + *path, errno);
  if (auto st = removeStaleTemps(*path); !st && first.ok()) first = st;
  return first;
}

}  // namespace halvane

#endif  // __APPLE__
