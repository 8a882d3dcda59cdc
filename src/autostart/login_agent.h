#pragma once

#include <sys/types.h>

#include <string>

#include "autostart/agent_text.h"
#include "base/error.h"

namespace halvane {

// The system's per-user login agent, one implementation per system: a launchd property
// list on macOS, a systemd user unit enabled for default.target on Linux. Only files are
// written; the agent takes effect at the user's next login, and no service manager command
// is run.

// Writes (or rewrites) plan's agent files.
Status writeLoginAgent(const AgentPlan& plan);

// Removes plan's agent files and the temporary files of killed writes of them; a missing
// file is no error. Every removal is tried; the first failure is returned.
Status removeLoginAgent(const AgentPlan& plan);

// The agent's main file (property list or unit), for the tests and the messages.
Result<std::string> loginAgentPath(const AgentPlan& plan);

}  // namespace halvane
