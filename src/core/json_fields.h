#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace halvane::json {

// The member of that name: an exact match first, then one matching without regard to letter
// case, as the service's own JSON readers match names; nullptr when it is missing or null.
// Records are read through RecordReader (core/json_record.h).
const nlohmann::json* member(const nlohmann::json& object, const std::string& key);

// The one way outside bytes become JSON: every reader of a saved file or a peer's reply
// parses through it. Any failure of the parser (bad syntax, a number beyond a double such as
// 1e400) is an error value that names line and column in plain words; nothing throws.
// Nesting deeper than kMaxJSONDepth is refused ("invalid JSON: nested too deeply").
// Whatever follows the value is refused too, unless rest is kIgnored (a reader that takes
// the first value of a stream and leaves the rest, as the page's requests are read).
enum class Rest { kRefused, kIgnored };
Result<nlohmann::json> parse(std::string_view text, Rest rest = Rest::kRefused);

// The error for a JSON value of the wrong kind for a record.
Error unmarshalError(const nlohmann::json& value, std::string_view into);

// Escapes <, > and & in a JSON text as \u003c, \u003e and \u0026, the way the service's own
// encoder writes its JSON (safe to embed in HTML). Outside strings JSON has none of them, so a
// plain pass over the whole text is exact.
std::string escapeHTMLInJSON(std::string_view text);

// j's text with indent (-1: compact), HTML characters escaped, invalid UTF-8 as U+FFFD.
template <class Json>
std::string encode(const Json& j, int indent) {
  return escapeHTMLInJSON(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

}  // namespace halvane::json
