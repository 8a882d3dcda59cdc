#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace halvane {

// The launchd agent's label for the default configuration directory; its file is this label
// followed by ".plist". Another directory's agent appends a suffix (see agent_text.h) so two
// pairings of one user never overwrite each other's agent.
inline constexpr const char* kAgentLabel = "com.halvane.connector";
// The systemd user unit that plays the launch agent's part on Linux; same suffix rule.
inline constexpr const char* kSystemdUnitName = "halvane-connector.service";
// The target whose ".wants" directory enables the unit at login, as "systemctl --user
// enable" would do it.
inline constexpr const char* kSystemdWantedBy = "default.target";

// Starts the copy when its path is one that systemd will not execute itself.
inline constexpr const char* kShellPath = "/bin/sh";

// The copy of the executable that the agent starts, inside the configuration directory.
inline constexpr const char* kExecutableCopyName = "Halvane-Connector";
// The build's own file name; a background connector started by the UI runs from it.
inline constexpr const char* kExecutableName = "halvane-connector";
// Where the Debian package installs the executable. A connector running from there (the path
// the kernel resolved for it) belongs to the package manager: its agent starts it in place
// instead of a copy, so an upgrade reaches the background connector and a removal leaves
// nothing that starts at login.
inline constexpr const char* kPackagedExecutablePath = "/usr/bin/halvane-connector";
inline constexpr const char* kPidFileName = "connector.pid";
inline constexpr const char* kLogFileName = "connector.log";
// The log's older half, which connector.log becomes when it is full.
inline constexpr const char* kOlderLogFileName = "connector.log.1";

// The exit status of a connector that stopped because the service no longer knows its
// device: the systemd unit does not restart it (RestartPreventExitStatus), and a background
// start on such a folder ends with it at once, until the user pairs again.
inline constexpr int kExitDeviceRemoved = 4;

// The lock one connector run of the directory holds; it contains the holder's pid.
inline constexpr const char* kRunLockFileName = "connector.lock";
// What the running connector says of its tunnel, for --status.
inline constexpr const char* kRunStatusFileName = "connector.status";

// The most of a process's /proc/<pid>/cmdline read to recognise it: the kernel's bound on
// the arguments of one program (ARG_MAX with the default stack limit) is 2 MiB.
inline constexpr std::size_t kMaxCmdlineBytes = 2 * 1024 * 1024;

inline constexpr mode_t kExecutableCopyMode = 0700;
inline constexpr mode_t kAgentDirMode = 0700;
inline constexpr mode_t kAgentFileMode = 0600;
inline constexpr mode_t kConfigDirMode = 0700;
inline constexpr mode_t kPidFileMode = 0600;
inline constexpr mode_t kLogFileMode = 0600;
inline constexpr mode_t kRunLockFileMode = 0600;
inline constexpr mode_t kRunStatusFileMode = 0600;

// A run lock held elsewhere is asked for again this often, this many times in all, before
// the run is refused: long enough for a killed connector's files to be closed.
inline constexpr int kRunLockAttempts = 10;
inline constexpr std::chrono::milliseconds kRunLockRetryInterval{20};

// systemd's default start limit is 5 starts within 10 s; a delay of 10 s between restarts
// never reaches it, so a connector that keeps failing (no network at login) keeps being
// retried instead of being given up for the rest of the session.
inline constexpr std::chrono::seconds kAgentRestartDelay{10};

}  // namespace halvane
