#pragma once

#include <span>
#include <string_view>

// The connector's command-line options, listed once: the entry parses the command line with
// this table, the manual page and the usage text are written from it, and autostart reads
// another connector's command line with it (an option missing there would let a value such as
// "--background" pass for the switch, and the guarded stop would misjudge the process).
namespace halvane {

struct ConnectorOption {
  std::string_view name;  // without dashes
  std::string_view usage;
  bool takesValue = false;  // a text option; otherwise a switch
  // A code that must not stay readable in a process listing (hideSecretOptionValues).
  bool secret = false;
};

// Every option, in alphabetical order of name.
std::span<const ConnectorOption> connectorOptions();

// The option of that name, or nullptr.
const ConnectorOption* findConnectorOption(std::string_view name);

// Overwrites, in place, the value of every secret option among the arguments after the
// program name (argv[1] to argv[argc-1]), read as the entry reads them: one or two dashes, the
// value after "=" or as the next argument, the end at the first argument that is not an option
// or at "--" (the entry refuses the command line then, unless "--" is the last argument). Another local
// account reads a process's arguments (/proc/PID/cmdline, ps); what it reads is this memory, so the caller
// copies the arguments first. Each byte of a value becomes '*' and the lengths stay, so the command line
// still splits into the same arguments and parses as before (autostart reads --background and --config-dir
// from it).
void hideSecretOptionValues(int argc, char** argv);

}  // namespace halvane
