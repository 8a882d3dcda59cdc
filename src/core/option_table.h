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
};

// Every option, in alphabetical order of name.
std::span<const ConnectorOption> connectorOptions();

// The option of that name, or nullptr.
const ConnectorOption* findConnectorOption(std::string_view name);

}  // namespace halvane
