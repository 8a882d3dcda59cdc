#include "tunnel/host_key.h"

namespace halvane {

Result<pinnedHostKeyResult> pinnedHostKey(std::string_view hostPublicKey) {
  auto key = parseAuthorizedKey(hostPublicKey);
  if (!key) return key.error();
  std::string pinned = key->wireBlob();
  if (pinned.empty()) return Error("ssh: no key found");
  pinnedHostKeyResult out;
  out.typeName = key->typeName();
  // The server's name and address play no part: the key alone identifies the service's
  // tunnel server, whichever way (direct, WebSocket, gateway) reached it.
  out.check = [pinned = std::move(pinned)](const SshKey& presented) -> Status {
    if (!presented || presented.wireBlob() != pinned) return Error(kHostKeyMismatch);
    return {};
  };
  return out;
}

std::string hostKeyAlgorithmsFor(const std::string& typeName) {
  if (typeName == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256";
  return typeName;
}

}  // namespace halvane
