#pragma once

#include <string_view>

namespace halvane {

// Writes text to standard output (or error) with one write() per call, so a line printed
// from one thread never mixes with another's and nothing waits in a buffer when the
// process ends.
void printOut(std::string_view text);
// Writes all of data to fd, retrying short writes; a failure drops the rest silently,
// since there is nowhere left to report it.
void writeAll(int fd, std::string_view data);
void printErr(std::string_view text);

}  // namespace halvane
