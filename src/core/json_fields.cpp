#include "core/json_fields.h"

#include <strings.h>

#include <algorithm>
#include <utility>

#include "core/limits.h"

namespace halvane::json {

namespace {
// Enough of a failure text to see the offending token; the rest is the input itself.
constexpr std::size_t kMaxFailureTextBytes = 120;
// The library's identifier of "number overflow" (a number beyond the range of a double).
constexpr int kNumberOutOfRange = 406;
}  // namespace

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

// The library's message without its "[json.exception.<kind>.<id>] " prefix and the location
// it repeats: the part that says what was wrong, held to a readable length (a long token of
// the input is quoted in it).
std::string describeFailure(const std::string& what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (auto dash = text.find(" - "); dash != std::string_view::npos) {
    text.remove_prefix(dash + 3);
  } else if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  constexpr std::string_view kOverflow = "number overflow parsing '";
  std::string out;
  if (text.starts_with(kOverflow) && text.ends_with("'")) {
    out = "the number " + std::string(text.substr(kOverflow.size(), text.size() - kOverflow.size() - 1)) +
          " is out of range";
  } else {
    out = std::string(text);
  }
  if (out.size() > kMaxFailureTextBytes) out = out.substr(0, kMaxFailureTextBytes) + "...";
  return out;
}

// Line and column (both from 1) of the byte at offset.
std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return {line, offset - lineStart + 1};
}

// The library's DOM builder, told not to throw: a failure of the parser (bad syntax, a
// number beyond the range of a double such as 1e400) is recorded with its position instead
// of ending the process as an uncaught exception. It also refuses nesting deeper than
// kMaxJSONDepth: the library parses without recursion but copies, compares and writes values
// recursively, so a deeply nested value from outside could exhaust the stack later.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit DomBuilder(nlohmann::json& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool tooDeep() const { return tooDeep_; }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& ex) {
    failed_ = true;
    // A number out of range is reported after the library has read all of it; its place is
    // where it begins.
    position_ = ex.id == kNumberOutOfRange && lastToken.size() < position ? position - lastToken.size() + 1
                                                                          : position;
    what_ = ex.what();
    return json_sax_dom_parser::parse_error(position, lastToken, ex);
  }

  bool failed() const { return failed_; }
  std::size_t position() const { return position_; }
  const std::string& what() const { return what_; }

 private:
  bool deeper() {
    if (++depth_ <= kMaxJSONDepth) return true;
    tooDeep_ = true;
    return false;  // ends the parse
  }

  std::size_t depth_ = 0;
  bool tooDeep_ = false;
  bool failed_ = false;
  std::size_t position_ = 0;
  std::string what_;
};

}  // namespace

Result<nlohmann::json> parse(std::string_view text, Rest rest) {
  nlohmann::json root;
  DomBuilder builder(root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   rest == Rest::kRefused);
  } catch (const nlohmann::json::exception& e) {
    // Not expected with a builder that does not throw; kept so that no input can end the
    // process through a path of the library that still does.
    return Error(std::string("invalid JSON: ") + describeFailure(e.what()));
  }
  if (builder.tooDeep()) return Error("invalid JSON: nested too deeply");
  if (!ok || builder.failed()) {
    // The library counts the bytes it read, the failing one included.
    auto [line, column] = lineAndColumn(text, builder.position() > 0 ? builder.position() - 1 : 0);
    return Error("invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                 ": " + describeFailure(builder.what()));
  }
  return root;
}

}  // namespace halvane::json
