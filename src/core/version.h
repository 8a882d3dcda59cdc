#pragma once

// The connector's version, "major.minor.patch": the project version of the build
// (CMakeLists.txt), which the version line, the manual page and the package all carry.
namespace halvane {

extern const char* const kConnectorVersion;

}  // namespace halvane
