#pragma once

#include <string>
#include <string_view>

namespace halvane {

// The shortest path naming the same file by lexical rules alone: repeated and trailing
// separators collapse, "." elements go, ".." removes the element before it (at the root it
// stays at the root); an empty result is ".". Nothing on the disk is consulted.
std::string cleanPath(std::string_view path);

// dir and name joined by one separator, cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace halvane
