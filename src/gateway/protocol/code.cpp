#include "gateway/protocol/code.h"

#include <locale.h>
#include <openssl/evp.h>
#include <wctype.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/text.h"

namespace halvane::gateway {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at the front of s; invalid or overlong forms and surrogates
// give U+FFFD for one byte, so no input can stall or overrun the loop.
char32_t decodeRune(std::string_view s, std::size_t& width) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || (n == 4 && c > 0xF4) || s.size() < n) return kReplacement;
  char32_t r = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kReplacement;
    r = r << 6 | (b(i) & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return kReplacement;
  width = n;
  return r;
}

void encodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode simple upper-case mapping from the C library's built-in UTF-8 locale, created once;
// the process's own locale stays untouched.
char32_t toUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!utf8) return r;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), utf8));
}

}  // namespace

std::string normalizeGatewayCode(std::string_view typed) {
  std::string_view s = trimSpace(typed);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t width = 1;
    char32_t r = decodeRune(s, width);
    s.remove_prefix(width);
    if (r == '-') continue;
    encodeRune(toUpper(r), out);
  }
  // Trimmed again: removing hyphens can bare a blank at either end ("- ab" leaves " AB").
  // Without this a stored code would normalise to something else than the code it was
  // made from, and keys derived from the two would differ.
  std::string_view inner = trimSpace(out);
  return inner.size() == out.size() ? out : std::string(inner);
}

int codeStrengthBits(std::string_view normalized) {
  bool digits = false, letters = false, symbols = false, other = false;
  std::size_t chars = 0;
  while (!normalized.empty()) {
    std::size_t width = 1;
    char32_t r = decodeRune(normalized, width);
    normalized.remove_prefix(width);
    ++chars;
    if (r >= '0' && r <= '9') {
      digits = true;
    } else if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z')) {
      letters = true;
    } else if (r < 0x80) {
      symbols = true;
    } else {
      other = true;
    }
  }
  int alphabet = (digits ? 10 : 0) + (letters ? 26 : 0) + (symbols ? 33 : 0) + (other ? 26 : 0);
  if (alphabet == 0) return 0;
  return static_cast<int>(static_cast<double>(chars) * std::log2(alphabet));
}

gatewayKeyBytes gatewayKey(std::string_view code) {
  std::string normal = normalizeGatewayCode(code);
  std::string input;
  input.reserve(kKeyLabel.size() + normal.size());
  input.append(kKeyLabel).append(normal);
  gatewayKeyBytes key{};
  // SHA-256 fails only when memory runs out. A zero key would then seal and prove with
  // a secret anyone knows, so the process ends instead.
  if (EVP_Digest(input.data(), input.size(), key.data(), nullptr, EVP_sha256(), nullptr) != 1) std::abort();
  return key;
}

}  // namespace halvane::gateway
