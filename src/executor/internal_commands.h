#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// A command the connector answers itself, without a shell.
struct InternalReply {
  std::string output;  // written to the channel's standard output
  std::uint32_t status = 0;
};

// The reply when the command is one of the internal commands, matched on the
// command exactly as received; empty when it is for the shell.
std::optional<InternalReply> internalCommand(std::string_view command);

}  // namespace halvane
