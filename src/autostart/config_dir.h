#pragma once

#include <string>

namespace halvane {

// path made absolute against cwd (when relative) and cleaned. The agent runs at login from
// another working directory, and another process's relative --config-dir means something
// only against that process's working directory.
std::string absolutePathFrom(const std::string& cwd, const std::string& path);

// The configuration directory made absolute against this process's working directory.
std::string absoluteConfigDir(const std::string& configDir);

// Whether a and b (both absolute) name one directory: the same text, or the same file on
// the disk (a symbolic link to it, for example).
bool sameDirectory(const std::string& a, const std::string& b);

// Whether configDir is the default configuration directory; false when there is none.
bool isDefaultConfigDir(const std::string& absConfigDir);

}  // namespace halvane
