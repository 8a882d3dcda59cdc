#pragma once

// Owning handles for libssh objects, and the few helpers every user of a session needs.
// A session and everything made from it (channels, its event) belong to one thread.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace halvane {

struct SshSessionFree {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
struct SshChannelFree {
  // Freeing an open channel sends its close; libssh keeps the memory until the
  // peer's close arrives, so this is safe at any point of the channel's life.
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
struct SshBindFree {
  void operator()(ssh_bind b) const noexcept { ssh_bind_free(b); }
};
struct SshEventFree {
  void operator()(ssh_event e) const noexcept { ssh_event_free(e); }
};
struct SshKeyFree {
  void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};

// Destruction order matters: channels before their session's event, the event before
// the session (ssh_free frees the channels itself; ssh_event_free hands the session's
// socket back to it). Declare the session first and its channels last.
using SshSessionPtr = std::unique_ptr<ssh_session_struct, SshSessionFree>;
using SshChannelPtr = std::unique_ptr<ssh_channel_struct, SshChannelFree>;
using SshBindPtr = std::unique_ptr<ssh_bind_struct, SshBindFree>;
using SshEventPtr = std::unique_ptr<ssh_event_struct, SshEventFree>;
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// A new session that reads no system or user configuration file: every setting is
// the program's own, whatever ~/.ssh/config or /etc/ssh says.
Result<SshSessionPtr> newSshSession();

// A new server binding that reads no configuration file either.
Result<SshBindPtr> newSshBind();

// The library's last error text for a session or bind.
std::string sshErrorText(void* sessionOrBind);

// The session's last error as an error value, or the fallback text when the library has none
// (a peer that closed cleanly leaves no error text).
Error sshError(ssh_session session, const char* fallback);

// Whether the session is still connected: neither closed by the peer nor failed.
bool sshSessionAlive(ssh_session session);

// A private copy of a private key, for APIs that take ownership of the key they get
// (SSH_BIND_OPTIONS_IMPORT_KEY frees it with the bind).
Result<SshKeyPtr> duplicatePrivateKey(ssh_key key);

// The base64 text of the public key's SSH wire encoding. Base64 is canonical, so two
// texts are equal exactly when the wire encodings are.
Result<std::string> publicKeyBase64(ssh_key key);

// The poll() events the session's socket needs now: always input, and output while
// the library holds unsent bytes. Polling without POLLOUT then would stall writes
// that the kernel buffer could not take at once.
short sshPollEvents(ssh_session session);

// The session's socket, or -1.
int sshSocket(ssh_session session);

}  // namespace halvane
