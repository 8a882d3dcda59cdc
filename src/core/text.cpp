/*
 * Trims white space and lowers ASCII letters on raw UTF-8 bytes, without decoding; the two helpers
 * measure one space at either end and trimSpace repeats them until they return 0.
 */
#include "core/text.h"

#include <array>

namespace halvane {
namespace {

// Multi-byte UTF-8 white space: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.front());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto u : kUnicodeSpaces)
    if (s.starts_with(u)) return u.size();
  return 0;
}

// Matches whole sequences, so a character that merely ends in the byte 0x80 is not cut.
size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto u : kUnicodeSpaces)
    if (s.ends_with(u)) return u.size();
  return 0;
}

}  // namespace

// The result points into the caller's text and must not outlive it. U+3000 followed by a blank
// loses 3 bytes, then 1.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace halvane
