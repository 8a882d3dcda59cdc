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

// Whether s holds a NUL byte. Such a text cannot reach a C interface whole: the interface
// would see only what comes before the NUL, a different and shorter text (a host, a user
// name, a command). Every text from outside is checked before it is handed on as a C string.
inline bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace halvane
