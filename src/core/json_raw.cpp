#include "core/json_raw.h"

#include "core/json_fields.h"

namespace halvane::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Steps over the tokens of text known to be valid JSON. Each step stops at the end of the
// text whatever it finds, so even an input that was not validated cannot make it read beyond.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {
    if (t_.starts_with(kByteOrderMark)) i_ = kByteOrderMark.size();  // the parser skips one too
  }

  std::size_t at() const { return i_; }
  bool atEnd() const { return i_ >= t_.size(); }
  char peek() const { return atEnd() ? '\0' : t_[i_]; }
  void skip() { ++i_; }
  void blanks() {
    while (!atEnd() && isBlank(t_[i_])) ++i_;
  }

  // From an opening quote past its closing quote.
  void string() {
    ++i_;
    while (!atEnd()) {
      char c = t_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return;
      }
    }
  }

  // One whole value: a string, an object or array with everything inside, or a literal.
  void value() {
    char c = peek();
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (!atEnd()) {
        char d = t_[i_];
        if (d == '"') {
          string();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return;
        }
      }
      return;
    }
    while (!atEnd() && !isBlank(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string_view> rawMember(std::string_view objectText, const nlohmann::json& parsed,
                                          const std::string& key) {
  const nlohmann::json* picked = member(parsed, key);
  if (!picked) return std::nullopt;
  std::string name;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (&*it == picked) name = it.key();
  }

  Scanner s(objectText);
  s.blanks();
  if (s.peek() != '{') return std::nullopt;
  s.skip();
  std::optional<std::string_view> found;
  for (;;) {
    s.blanks();
    if (s.peek() != '"') return found;  // '}' or the end
    std::size_t nameStart = s.at();
    s.string();
    // The name as the parser saw it, escapes decoded.
    auto decoded = nlohmann::json::parse(objectText.substr(nameStart, s.at() - nameStart), nullptr, false);
    s.blanks();
    s.skip();  // ':'
    s.blanks();
    std::size_t valueStart = s.at();
    s.value();
    if (decoded.is_string() && decoded.get_ref<const std::string&>() == name) {
      found = objectText.substr(valueStart, s.at() - valueStart);  // the last one wins, as in the parse
    }
    s.blanks();
    if (s.peek() != ',') return found;
    s.skip();
  }
}

std::string compact(std::string_view validText) {
  std::string out;
  out.reserve(validText.size());
  bool inString = false;
  bool escaped = false;
  std::size_t i = validText.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  for (; i < validText.size(); ++i) {
    char c = validText[i];
    if (!inString) {
      if (isBlank(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = false;
    } else if (c == '<' || c == '>' || c == '&') {
      out += escapeHTMLInJSON(std::string_view(&c, 1));
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace halvane::json
