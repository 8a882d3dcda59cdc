#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON values carried as the bytes a peer wrote. A relay that re-encoded what it carries
// would reorder members and round numbers beyond a double's precision
// (123456789012345678901234567890 became 1.2345678901234568e+29); these keep the text.
// Both take text that json::parse has already accepted, and never read past its end.
namespace halvane::json {

// The text of the value of the member that member(parsed, key) picks (an exact name first,
// then one matching without regard to letter case; of repeated names the last, as the
// parse keeps it), without the blanks around it. objectText is the text parsed was parsed
// from. Nothing when member() finds nothing (a missing or null member).
std::optional<std::string_view> rawMember(std::string_view objectText, const nlohmann::json& parsed,
                                          const std::string& key);

// The value without blanks between its tokens, and with <, > and & in strings written as
// \u003c, \u003e and \u0026 (as encode() writes them); member order, numbers and every other
// escape stay exactly as written.
std::string compact(std::string_view validText);

}  // namespace halvane::json
