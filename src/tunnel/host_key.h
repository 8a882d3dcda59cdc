#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/keys.h"

namespace halvane {

// Decides whether the key a server presented is acceptable.
using hostKeyCheck = std::function<Status(const SshKey& presented)>;

inline constexpr const char* kHostKeyMismatch = "Halvane SSH 主机密钥不匹配，已阻止连接";

struct pinnedHostKeyResult {
  hostKeyCheck check;
  std::string typeName;  // e.g. "ssh-ed25519"
};

// The check that binds a session to the server key saved at pairing (the one-line public
// key form): the presented key's wire encoding must equal the pinned one byte for byte.
Result<pinnedHostKeyResult> pinnedHostKey(std::string_view hostPublicKey);

// The host-key signature algorithms to offer for a pinned key of this type: exactly the
// type for most keys; the SHA-2 signature names for an RSA key, whose type name would
// only offer the SHA-1 signatures that current servers refuse.
std::string hostKeyAlgorithmsFor(const std::string& typeName);

}  // namespace halvane
