/*
 * Derives the relay's HMAC key by trimming the code's outer whitespace, dropping hyphens,
 * upper-casing the rest and hashing it with SHA-256 behind a fixed prefix, so " ab-12 " and "AB12"
 * give the same key.
 */
#include "gateway/relay_key.h"

#include <openssl/sha.h>

#include <cctype>

namespace halvane {

// Provisional until the code library lands: ASCII-only normalisation.
RelayKey relayKeyFor(const std::string& code) {
  std::string n;
  std::size_t b = 0, e = code.size();
  while (b < e && std::isspace(static_cast<unsigned char>(code[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(code[e - 1]))) --e;
  for (std::size_t i = b; i < e; ++i) {
    if (code[i] != '-') n.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(code[i]))));
  }
  std::string input("halvane-lan-gateway-key1", 24);
  // Hashed too, since size() counts it: 25 bytes precede the code.
  input.push_back('\0');
  input += n;
  RelayKey key{};
  ::SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data());
  return key;
}

}  // namespace halvane
