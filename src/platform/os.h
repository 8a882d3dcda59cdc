#pragma once

#include <string>

#include "core/error.h"

namespace halvane {

// The build's operating system and processor in the lower-case naming the service uses.
#if defined(__APPLE__)
inline constexpr const char* kBuildOS = "darwin";
#elif defined(__linux__)
inline constexpr const char* kBuildOS = "linux";
#else
#error "unsupported operating system"
#endif
#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "arm64";
#else
#error "unsupported processor"
#endif

// The user's configuration directory: $XDG_CONFIG_HOME when it is absolute, else ~/.config on Linux,
// ~/Library/Application Support on macOS.
Result<std::string> userConfigDir();
// $HOME, or the password database's home when HOME is unset.
Result<std::string> homeDir();
Result<std::string> hostName();
// The account name of the current user, as the system reports it.
Result<std::string> currentUserName();
// The absolute path of the running executable.
Result<std::string> executablePath();

}  // namespace halvane
