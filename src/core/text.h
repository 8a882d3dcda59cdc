#pragma once

#include <string>
#include <string_view>

namespace halvane {

// Text from the user is trimmed of surrounding white space before use: ASCII white space
// and the Unicode spaces a pasted code may carry (no-break space, ideographic space, ...).
std::string_view trimSpace(std::string_view s);
inline bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

std::string toLowerASCII(std::string_view s);

}  // namespace halvane
