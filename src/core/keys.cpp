#include "core/keys.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/encoding.h"
#include "core/text.h"

namespace halvane {
namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

}  // namespace

void initSshLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

SshKey::SshKey(ssh_key_struct* owned) : key_(owned, [](ssh_key_struct* k) { ssh_key_free(k); }) {}

std::string SshKey::typeName() const {
  if (!key_) return {};
  const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
  return name ? name : "";
}

std::string SshKey::wireBlob() const {
  if (!key_) return {};
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key_.get(), &b64) != SSH_OK || b64 == nullptr) return {};
  auto blob = decodeBase64(b64);
  ssh_string_free_char(b64);
  return blob ? std::move(*blob) : std::string();
}

std::string encodeOpenSshEd25519(std::string_view seed, std::string_view pub, std::string_view comment,
                                 std::uint32_t check) {
  std::string pubBlob;
  putString(pubBlob, kEd25519);
  putString(pubBlob, pub);

  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putString(priv, kEd25519);
  putString(priv, pub);
  std::string secret(seed);
  secret.append(pub);
  putString(priv, secret);
  putString(priv, comment);
  // Without a cipher the block size is 8; padding bytes count 1, 2, 3, ...
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  std::string body("openssh-key-v1", 15);  // the magic includes its terminating NUL
  putString(body, "none");
  putString(body, "none");
  putString(body, "");
  putU32(body, 1);
  putString(body, pubBlob);
  putString(body, priv);

  std::string b64 = encodeBase64(body);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

Result<GeneratedKey> generateSigner(std::string_view comment) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return Error("ed25519: key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owner(pkey, EVP_PKEY_free);
  unsigned char seed[32], pub[32];
  size_t seedLen = sizeof seed, pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(pkey, seed, &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey, pub, &pubLen) != 1 || seedLen != 32 || pubLen != 32) {
    return Error("ed25519: cannot export the new key");
  }
  std::uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return Error("ed25519: random source failed");
  }
  std::string text = encodeOpenSshEd25519(std::string_view(reinterpret_cast<char*>(seed), 32),
                                          std::string_view(reinterpret_cast<char*>(pub), 32), comment, check);
  OPENSSL_cleanse(seed, sizeof seed);
  auto signer = parsePrivateKey(text);
  if (!signer) return signer.error();
  return GeneratedKey{*signer, std::move(text)};
}

Result<SshKey> parsePrivateKey(std::string_view text) {
  initSshLibrary();
  // The library reads a C string: after a NUL it would parse a different, shorter text.
  if (hasNul(text)) return Error("ssh: cannot parse private key (it contains a NUL byte)");
  std::string copy(text);
  ssh_key key = nullptr;
  // No pass phrase and no prompt: an encrypted key must fail rather than ask anybody.
  int rc = ssh_pki_import_privkey_base64(copy.c_str(), nullptr, nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return Error("ssh: cannot parse private key (unsupported format or protected by a pass phrase)");
  }
  return SshKey(key);
}

std::string authorizedKey(const SshKey& key) {
  std::string blob = key.wireBlob();
  if (blob.empty()) return {};
  return key.typeName() + " " + encodeBase64(blob);
}

Result<SshKey> parseAuthorizedKey(std::string_view line) {
  initSshLibrary();
  // "ssh-ed25519 <key>\0junk" would otherwise pass as the key before the NUL.
  if (hasNul(line)) return Error("ssh: public key line contains a NUL byte");
  // Split into fields on blanks, keeping quoted option values (which may hold blanks) whole.
  std::vector<std::string> fields;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  // The key type is the first or (after options) the second field.
  for (size_t i = 0; i + 1 < fields.size() && i < 2; ++i) {
    enum ssh_keytypes_e type = ssh_key_type_from_name(fields[i].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(fields[i + 1].c_str(), type, &key) != SSH_OK || key == nullptr) {
      return Error("ssh: invalid public key data");
    }
    SshKey parsed(key);
    // The type named on the line must be the type inside the blob.
    if (parsed.typeName() != fields[i]) return Error("ssh: public key type mismatch");
    return parsed;
  }
  return Error("ssh: no key found");
}

}  // namespace halvane
