#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// What one configuration directory's login agent is called and what it starts. The texts
// of both agent formats are built from it by plain functions, compiled on every system, so
// the macOS property list is checked by the tests on Linux as well.
struct AgentPlan {
  std::string label;     // launchd label; the property list's file is label + ".plist"
  std::string unitName;  // systemd user unit file name
  std::string copyPath;  // absolute path of the executable copy
  std::string program;   // what the agent starts: copyPath, or the packaged executable
  // The arguments after the program: "--background", and "--config-dir" with the absolute
  // directory when it is not the default one. Without them, an agent of another directory
  // would start a connector that finds no device, fails, and is restarted forever.
  std::vector<std::string> arguments;
  // The file that marks the directory's device as removed at the service: while it exists
  // the agent does not start the connector again.
  std::string removedMarkPath;
};

// Which program a login agent starts.
enum class AgentProgram {
  kCopy,      // the copy in the configuration directory
  kPackaged,  // the package's executable, where the package manager keeps it
};

// absConfigDir is absolute and cleaned. The default directory's agent carries exactly the
// constant names; any other directory's names get a suffix derived from its path.
AgentPlan agentPlanFor(const std::string& absConfigDir, bool isDefaultDir,
                       AgentProgram program = AgentProgram::kCopy);

// The 16 lower-case hex digits that tell one directory's agent from another's.
std::string agentSuffix(std::string_view absConfigDir);

// Escapes &, <, >, " and ' for XML character data and attribute values, each once.
std::string xmlEscape(std::string_view text);

// The seven-line property list of the launch agent. launchd keeps the connector running
// (starts it again whenever it ends) as long as the removed-device mark does not exist; a run
// that stopped because the service removed the device wrote the mark, and a new pairing
// removes it, which lets launchd start the connector again.
std::string launchAgentPlist(const AgentPlan& plan);

// One argument of a systemd command line (ExecStart=), quoted so that it reaches the program
// byte for byte: inside double quotes, backslash and quote are C-escaped, "%" becomes "%%"
// (specifiers) and "$" becomes "$$" (environment substitution); control characters and
// bytes that are not UTF-8 become \xNN, which keeps the unit file a UTF-8 text.
std::string systemdQuote(std::string_view word);

// The program word of a command line: the same, except that "$" stays single, since systemd
// substitutes no variables in the path it executes.
std::string systemdQuoteExecutable(std::string_view path);

// systemd refuses to load a unit whose executable path holds a double quote, an apostrophe, a
// backslash or a control character, however it is quoted or escaped.
bool systemdAcceptsExecutable(std::string_view path);

// The ExecStart= value: the program and its arguments, or, for a program path that systemd
// refuses as a program, "/bin/sh -c 'exec "$0" "$@"'" with the program as an argument, where
// every byte is allowed.
std::string systemdExecStart(const AgentPlan& plan);

// The systemd user unit that starts the program at login and restarts it when it ends. For
// the packaged executable it holds a condition on that file, so that once the package is
// removed the unit is skipped at login instead of failing and being restarted.
std::string systemdUnitText(const AgentPlan& plan);

}  // namespace halvane
