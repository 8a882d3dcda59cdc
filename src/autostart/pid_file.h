#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace halvane {

// The process id a pid file holds: decimal digits, white space around them allowed; nothing
// for text, zero, negative numbers and numbers beyond the system's ids.
std::optional<pid_t> parsePidText(std::string_view text);

}  // namespace halvane
