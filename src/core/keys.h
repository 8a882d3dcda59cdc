#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct ssh_key_struct;

namespace halvane {

// A key as the SSH library holds it (private or public). Shared and immutable once made,
// so a runtimeConfig can be passed by value to the tasks that need it.
class SshKey {
 public:
  SshKey() = default;
  explicit SshKey(ssh_key_struct* owned);

  ssh_key_struct* get() const noexcept { return key_.get(); }
  explicit operator bool() const noexcept { return key_ != nullptr; }

  // The key's type name as SSH writes it, e.g. "ssh-ed25519".
  std::string typeName() const;
  // The public key's SSH wire encoding, the bytes that pinning and authorization compare.
  std::string wireBlob() const;

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

// The SSH library wants one global initialisation before any use; every entry into it
// from this module calls this first.
void initSshLibrary();

struct GeneratedKey {
  SshKey signer;
  std::string fileText;  // the OpenSSH private key file written for it
};

// A fresh Ed25519 key with the given comment, as the text of an unencrypted OpenSSH
// private key file, parsed back so that the key in memory is exactly the stored one.
Result<GeneratedKey> generateSigner(std::string_view comment);

// The private key file text for an Ed25519 key given as its 32-byte seed and 32-byte
// public key. check is the file's check number (random in production).
std::string encodeOpenSshEd25519(std::string_view seed, std::string_view pub, std::string_view comment,
                                 std::uint32_t check);

// Parses an unencrypted private key file; a pass-phrase-protected key fails.
Result<SshKey> parsePrivateKey(std::string_view text);

// The one-line public key form: type, a blank, base64 of the wire encoding.
std::string authorizedKey(const SshKey& key);

// Reads an authorized-keys line: optional options before the key type, the key, an
// optional comment.
Result<SshKey> parseAuthorizedKey(std::string_view line);

}  // namespace halvane
