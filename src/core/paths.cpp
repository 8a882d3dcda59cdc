/*
 * Rewrites path strings. cleanPath splits at slashes and keeps a stack of surviving elements;
 * joinPath glues its arguments with a slash and cleans the result, so a name starting with "/"
 * still lands under dir.
 */
#include "core/paths.h"

#include <vector>

namespace halvane {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which must stay
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only an element above the kept leading ".." can be popped: "a/../../b" drops "a", keeps
      // the second ".." and gives "../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

}  // namespace halvane
