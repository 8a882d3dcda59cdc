#pragma once

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvane {

// Values as the user-visible messages print them (%s, %d and %v all land here).
inline std::string toText(std::string_view s) {
  return std::string(s);
}
inline std::string toText(const std::string& s) {
  return s;
}
inline std::string toText(const char* s) {
  return s;
}
inline std::string toText(const Error& e) {
  return e.message();
}
inline std::string toText(bool b) {
  return b ? "true" : "false";
}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) std::string toText(I i) {
  return std::to_string(i);
}
// A duration as hours, minutes and seconds with unit letters, leading zero units left
// out and seconds always present: 2s, 1m0s, 1h0m0s.
std::string toText(std::chrono::seconds d);

namespace detail {
void formatInto(std::string& out, std::string_view& fmt, const std::string* arg);
}

// printf-style formatting of our message templates: each %s, %d or %v takes the next
// argument's text; %% is a percent sign. The templates stay exactly as the messages read.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  (detail::formatInto(out, fmt, &static_cast<const std::string&>(toText(args))), ...);
  detail::formatInto(out, fmt, nullptr);
  return out;
}

}  // namespace halvane
