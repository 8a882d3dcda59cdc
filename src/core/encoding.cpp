/*
 * Converts bytes to base64 or hex text and base64 text back to bytes. Both base64 forms share one
 * encoder and one decoder, told apart by the alphabet or the table passed in. The padded form's
 * "=" is taken off before the shared decoder runs, which refuses any character outside its table.
 */
#include "core/encoding.h"

#include <array>
#include <cstdint>

namespace halvane {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry at a character's code is its 6-bit value, and -1 marks characters
// outside it.
constexpr DecodeTable makeDecodeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr DecodeTable kStandardDecode = makeDecodeTable(kStandard);
constexpr DecodeTable kURLSafeDecode = makeDecodeTable(kURLSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over: for "M" (77) the shifts give 19 and 16, so "TQ", then two "="
  // when padding is on.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// The characters of one alphabet, nothing else; `text` carries no padding any more.
Result<std::string> decode(std::string_view text, const DecodeTable& table, StrayBits stray) {
  // One leftover character carries only 6 bits, less than a byte: no encoder makes it.
  if (text.size() % 4 == 1) return Error("base64: impossible length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Error("base64: character outside the alphabet");
    // Older bits drop off the top of the 32-bit accumulator without harm, since at most the 12
    // lowest are still unread.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // After "TQ" the accumulator is 1232 with 4 bits left, all zero. "TR" gives 1233, whose last bit
  // is set, so it passes only with ignore, as the same byte 77.
  if (stray == StrayBits::refuse && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Error("base64: bits after the last byte");
  }
  return out;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}
std::string encodeBase64URL(std::string_view bytes) {
  return encode(bytes, kURLSafe, false);
}

Result<std::string> decodeBase64(std::string_view text, StrayBits stray) {
  // With whole groups of four, taking off one or two "=" leaves 3 or 2 characters in the last
  // group, not an impossible 1.
  if (text.size() % 4 != 0) return Error("base64: length not a multiple of 4");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A third "=" or one before the end falls to the alphabet check below.
  return decode(text.substr(0, text.size() - pad), kStandardDecode, stray);
}

Result<std::string> decodeBase64URL(std::string_view text, StrayBits stray) {
  return decode(text, kURLSafeDecode, stray);
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

}  // namespace halvane
