#pragma once

#include <string>
#include <vector>

namespace halvane {

// The program: parses the arguments after the program name and runs exactly one mode.
// Returns the exit status; only main ends the process.
int runMain(const std::string& program, const std::vector<std::string>& args);

}  // namespace halvane
