#include "base/format.h"

namespace halvane {

std::string toText(std::chrono::seconds d) {
  long long s = d.count();
  std::string out;
  // Built a character at a time: GCC 12 warns (-Wrestrict, a false alarm) about string
  // literals appended or assigned here once to_string is inlined beside them.
  if (s < 0) {
    out.push_back('-');
    s = -s;
  }
  auto unit = [&out](long long n, char u) {
    out += std::to_string(n);
    out.push_back(u);
  };
  if (s >= 3600) unit(s / 3600, 'h');
  if (s >= 60) unit(s / 60 % 60, 'm');
  unit(s % 60, 's');
  return out;
}

namespace detail {

// Copies fmt up to the next verb into out and substitutes arg there (with arg null, copies
// the rest). A verb without an argument is kept as written, so a mismatch shows.
void formatInto(std::string& out, std::string_view& fmt, const std::string* arg) {
  while (!fmt.empty()) {
    auto pct = fmt.find('%');
    if (pct == std::string_view::npos || pct + 1 >= fmt.size()) {
      out.append(fmt);
      fmt = {};
      break;
    }
    out.append(fmt.substr(0, pct));
    char verb = fmt[pct + 1];
    if (verb == '%') {
      out.push_back('%');
      fmt.remove_prefix(pct + 2);
      continue;
    }
    if (arg == nullptr) {
      out.append(fmt.substr(pct, 2));
      fmt.remove_prefix(pct + 2);
      continue;
    }
    out.append(*arg);
    fmt.remove_prefix(pct + 2);
    return;
  }
  if (arg != nullptr) out.append(*arg);  // more arguments than verbs: keep them visible
}

}  // namespace detail
}  // namespace halvane
