#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace halvane::json {

// Lenient readers of JSON object members: a missing key or null leaves the field as it
// is; a value of the wrong type is an error naming the key. Keys match exactly first and
// then without regard to letter case, as the service's own JSON readers do.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key);
Status readString(const nlohmann::json& object, const std::string& key, std::string& out);
Status readInt(const nlohmann::json& object, const std::string& key, std::int64_t& out);
Status readBool(const nlohmann::json& object, const std::string& key, bool& out);

// Parses text as JSON; the error carries the parser's description.
Result<nlohmann::json> parse(std::string_view text);

}  // namespace halvane::json
