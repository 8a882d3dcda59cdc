#pragma once

#include <string_view>

namespace halvane {

// The page (with the program's version in place of its marker) and the icon, compiled in from
// src/ui/page by the build.
extern const std::string_view kEmbeddedPage;
extern const std::string_view kEmbeddedIcon;

}  // namespace halvane
