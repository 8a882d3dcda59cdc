#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvane {

// A file as the system identifies it, whatever its name.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What the system tells about another process of this user.
struct ProcessView {
  std::string executable;                      // its program file's path
  std::optional<FileIdentity> executableFile;  // that file itself, even when renamed or removed
  std::vector<std::string> arguments;          // argv, the program name first
  std::string workingDir;                      // to read a relative --config-dir
};

// The running executable's file (one implementation per system).
std::optional<FileIdentity> ownExecutableFile();

// One implementation per system (/proc on Linux, libproc and sysctl on macOS). Fails for a
// process that does not exist or belongs to someone else.
Result<ProcessView> inspectProcess(pid_t pid);

// Sends sig to pid when check approves of what inspectProcess shows of it; true when sent.
// On Linux the process is held by a pidfd across the check, so an id that is given to a new
// process between the check and the signal can never get that process signalled.
bool signalCheckedProcess(pid_t pid, int sig, const std::function<bool(const ProcessView&)>& check);

// What a connector's command line says about background mode, read with the entry's option
// syntax (one or two dashes, "=value" or the next argument, parsing ends at the first
// non-option or after "--"; the last occurrence wins).
struct ConnectorArguments {
  bool background = false;
  std::string configDir;  // as written; blank means the default directory
};
ConnectorArguments scanConnectorArguments(const std::vector<std::string>& argsAfterProgram);

// The program file is the agent's copy or the connector itself.
bool isConnectorExecutable(std::string_view path);

// The connector's program: a file with one of its names, or the very file this process runs
// (the UI starts the background connector from it under whatever name it was installed as).
bool isConnectorProgram(const ProcessView& process);

// A background connector of the directory absConfigDir: the connector's program, started
// with --background, for the same directory (defaultDir when it names none).
bool isBackgroundConnectorOf(const ProcessView& process, const std::string& absConfigDir,
                             const std::string& defaultDir);

}  // namespace halvane
