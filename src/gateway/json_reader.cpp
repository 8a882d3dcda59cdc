#include "gateway/json_reader.h"

#include "core/json_fields.h"
#include "gateway/constants.h"

namespace halvane::gateway {
namespace {

// Deepest nesting of arrays and objects outside strings. The JSON library itself parses
// without recursion but copies, compares and writes values recursively, so depth is
// refused before a value is ever built.
bool nestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<nlohmann::json> parseJSON(std::string_view text) {
  if (!nestingWithin(text, kMaxJSONDepth)) return Error("invalid JSON: nested too deeply");
  // The one parse of outside bytes: no input throws, and its failures read as sentences.
  return json::parse(text);
}

memberReader::memberReader(const nlohmann::json& value, std::string_view record) : object_(value) {
  if (!value.is_object()) status_ = json::unmarshalError(value, record);
}

memberReader& memberReader::text(const std::string& name, std::string& out) {
  Status st = json::readString(object_, name, out);
  if (status_.ok() && !st.ok()) status_ = st;
  return *this;
}

memberReader& memberReader::number(const std::string& name, std::int64_t& out) {
  Status st = json::readInt(object_, name, out);
  if (status_.ok() && !st.ok()) status_ = st;
  return *this;
}

}  // namespace halvane::gateway
