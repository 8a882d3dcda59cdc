#include "core/json_fields.h"

#include <strings.h>

namespace halvane::json {

const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (::strcasecmp(it.key().c_str(), key.c_str()) == 0) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

Error unmarshalError(const nlohmann::json& value, std::string_view into) {
  return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " + std::string(into));
}

std::string escapeHTMLInJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
Error typeError(const std::string& key, const nlohmann::json& v, const char* want) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + key + " of type " +
               want);
}
}  // namespace

Status readString(const nlohmann::json& object, const std::string& key, std::string& out) {
  const auto* v = member(object, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Status readInt(const nlohmann::json& object, const std::string& key, std::int64_t& out) {
  const auto* v = member(object, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) return typeError(key, *v, "int");
    return {};
  }
  return typeError(key, *v, "int");
}

Status readBool(const nlohmann::json& object, const std::string& key, bool& out) {
  const auto* v = member(object, key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Result<nlohmann::json> parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Not only parse_error: a number no double can hold (1e400) throws out_of_range.
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace halvane::json
