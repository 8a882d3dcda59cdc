#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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

// The value of an environment variable; an unset variable reads as empty.
std::string environmentValue(const char* name);

// The user's configuration directory: $XDG_CONFIG_HOME when it is absolute, else ~/.config on Linux,
// ~/Library/Application Support on macOS.
Result<std::string> userConfigDir();
// $HOME, or the password database's home when HOME is unset.
Result<std::string> homeDir();
Result<std::string> hostName();
// The account name of the current user, as the system reports it.
Result<std::string> currentUserName();
// The first file called name in the directories of $PATH that is executable and not a
// directory; empty when there is none.
std::string findInPath(const std::string& name);
// The absolute path of the running executable.
Result<std::string> executablePath();

// What a symbolic link holds, as written (not resolved further).
Result<std::string> readLink(const std::string& path);

// Linux names a running executable (or a working directory) whose file was replaced or removed
// "<path> (deleted)"; the path without that mark. Any other text comes back as it is.
std::string_view withoutDeletedMark(std::string_view path);

}  // namespace halvane
