/*
 * Creates libssh sessions and binds, copies and exports keys, and reads a session's state, turning
 * library failures into Error values. Both creators initialise the library first and hand the
 * handle over only once configuration files are switched off; on an early return the smart pointer
 * frees it.
 */
#include "ssh/handles.h"

#include <poll.h>

#include "core/keys.h"

namespace halvane {

Result<SshSessionPtr> newSshSession() {
  initSshLibrary();
  SshSessionPtr s(ssh_new());
  if (!s) return Error("ssh_new failed");
  bool off = false;
  if (ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &off) != SSH_OK) {
    // The error text is copied into a string here, before s goes out of scope and frees the
    // session it came from.
    return Error("ssh session options: " + sshErrorText(s.get()));
  }
  return s;
}

Result<SshBindPtr> newSshBind() {
  initSshLibrary();
  SshBindPtr b(ssh_bind_new());
  if (!b) return Error("ssh_bind_new failed");
  bool off = false;
  if (ssh_bind_options_set(b.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &off) != SSH_OK) {
    return Error("ssh bind options: " + sshErrorText(b.get()));
  }
  return b;
}

std::string sshErrorText(void* sessionOrBind) {
  const char* text = ssh_get_error(sessionOrBind);
  // Building a std::string from a null pointer is undefined, so null becomes empty text, which
  // sshError then replaces with its fallback.
  return text ? text : "";
}

Error sshError(ssh_session session, const char* fallback) {
  std::string text = sshErrorText(session);
  return Error(text.empty() ? fallback : text);
}

bool sshSessionAlive(ssh_session session) {
  // The status is a bit mask; either closed bit alone makes the session count as dead.
  return ssh_is_connected(session) && !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

Result<SshKeyPtr> duplicatePrivateKey(ssh_key key) {
  if (key == nullptr || !ssh_key_is_private(key)) return Error("no private key");
  // Through the OpenSSH file form: the only public way to copy a private key.
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK || !text) {
    return Error("export private key failed");
  }
  ssh_key copy = nullptr;
  int rc = ssh_pki_import_privkey_base64(text, nullptr, nullptr, nullptr, &copy);
  // Freed before the import's result is checked, so the success and failure paths both release it.
  ssh_string_free_char(text);
  if (rc != SSH_OK || copy == nullptr) return Error("import private key failed");
  return SshKeyPtr(copy);
}

Result<std::string> publicKeyBase64(ssh_key key) {
  char* text = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || text == nullptr) {
    return Error("export public key failed");
  }
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

short sshPollEvents(ssh_session session) {
  short events = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
  return events;
}

int sshSocket(ssh_session session) {
  return ssh_get_fd(session);
}

}  // namespace halvane
