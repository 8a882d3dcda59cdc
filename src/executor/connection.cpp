#include "executor/connection.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "core/run_context.h"
#include "executor/limits.h"
#include "executor/session_channel.h"

namespace halvane {
namespace {

constexpr const char* kOnlySessionChannels = "only session channels are supported";

class Connection {
 public:
  Connection(SshSessionPtr session, const ConnectionSettings& settings, const ConnectionAdmission& admission)
      : settings_(settings), admission_(admission), session_(std::move(session)) {}

  void serve();

 private:
  static int onAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char signatureState,
                          void* self);
  static ssh_channel onSessionOpen(ssh_session session, void* self);
  static int onMessage(ssh_session, ssh_message msg, void* self);
  static void onGlobalRequest(ssh_session, ssh_message msg, void* self);

  bool pump();

  const ConnectionSettings& settings_;
  const ConnectionAdmission& admission_;
  // Declared before the session: libssh keeps pointers to both until ssh_free.
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_callbacks_struct commonCallbacks_{};
  ssh_counter_struct counter_{};
  SshSessionPtr session_;
  SshEventPtr event_;
  std::vector<std::unique_ptr<SessionChannel>> channels_;
  // Channels accepted while a pass runs; joined to channels_ between passes so the
  // pass never iterates a vector that grows under it.
  std::vector<std::unique_ptr<SessionChannel>> opened_;
  bool kexDone_ = false;
  bool authenticated_ = false;
};

int Connection::onAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char signatureState,
                             void* self) {
  auto* c = static_cast<Connection*>(self);
  // One answer for a wrong user and a wrong key, so a prober learns nothing.
  if (user == nullptr || c->settings_.userName != user) return SSH_AUTH_DENIED;
  auto offered = publicKeyBase64(key);
  if (!offered || *offered != c->settings_.accessKeyBase64) return SSH_AUTH_DENIED;
  // A query without signature only asks whether this key would do.
  if (signatureState == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  if (signatureState != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
  if (!c->authenticated_ && c->admission_.authenticated) c->admission_.authenticated();
  c->authenticated_ = true;
  return SSH_AUTH_SUCCESS;
}

ssh_channel Connection::onSessionOpen(ssh_session session, void* self) {
  auto* c = static_cast<Connection*>(self);
  SshChannelPtr channel(ssh_channel_new(session));
  if (!channel) return nullptr;  // refused; the connection goes on
  ssh_channel raw = channel.get();
  c->opened_.push_back(std::make_unique<SessionChannel>(session, std::move(channel)));
  return raw;
}

int Connection::onMessage(ssh_session, ssh_message msg, void*) {
  // Session channels were taken by onSessionOpen; any other type (direct-tcpip for
  // ssh -W or -L, x11, agent) lands here.
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN) {
    ssh_message_channel_request_open_reply_deny(msg, kOpenFailureUnknownChannelType, kOnlySessionChannels);
    return 0;
  }
  // Everything else gets libssh's default: a failure reply where one is wanted
  // (global requests, channel requests), the accepted service, the list of
  // authentication methods.
  return 1;
}

void Connection::onGlobalRequest(ssh_session, ssh_message msg, void*) {
  // Without this callback libssh answers keepalive@openssh.com with success itself;
  // every global request that wants a reply gets a failure here, forwarding ones too.
  ssh_message_reply_default(msg);
}

bool Connection::pump() {
  if (!kexDone_) {
    int rc = ssh_handle_key_exchange(session_.get());
    if (rc == SSH_ERROR) return false;
    if (rc == SSH_AGAIN) return sshSessionAlive(session_.get());
    kexDone_ = true;
    event_.reset(ssh_event_new());
    if (!event_ || ssh_event_add_session(event_.get(), session_.get()) != SSH_OK) return false;
  }
  ssh_event_dopoll(event_.get(), 0);
  return sshSessionAlive(session_.get());
}

void Connection::serve() {
  ssh_session s = session_.get();
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, nullptr, &counter_);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_callbacks_init(&serverCallbacks_);
  serverCallbacks_.userdata = this;
  serverCallbacks_.auth_pubkey_function = &Connection::onAuthPubkey;
  serverCallbacks_.channel_open_request_session_function = &Connection::onSessionOpen;
  ssh_set_server_callbacks(s, &serverCallbacks_);
  ssh_set_message_callback(s, &Connection::onMessage, this);
  ssh_callbacks_init(&commonCallbacks_);
  commonCallbacks_.userdata = this;
  commonCallbacks_.global_request_function = &Connection::onGlobalRequest;
  ssh_set_callbacks(s, &commonCallbacks_);

  const auto deadline = std::chrono::steady_clock::now() + kExecutorAuthTimeout;
  ssh_server_defer_kexinit(s);
  Deadline kexinitDue = std::chrono::steady_clock::now() + kExecutorKexinitWait;
  std::vector<pollfd> fds;
  bool alive = pump();  // sends our identification
  bool more = false;
  while (alive) {
    fds.clear();
    fds.push_back({ssh_get_fd(s), sshPollEvents(s), 0});
    const bool handshake = !authenticated_;
    for (auto& ch : channels_) ch->wantedFds(fds);
    const auto now = std::chrono::steady_clock::now();
    Deadline wake = more ? now : handshake ? deadline : kNoDeadline;
    wake = std::min(wake, kexinitDue);
    for (auto& ch : channels_) {
      if (ch->needsExitPolling()) wake = std::min(wake, now + std::chrono::milliseconds(kExecutorExitPollMs));
    }
    // A connection still in its handshake when the run stops is not a running command: it
    // is dropped like one that arrives after the server closed.
    if (waitFor(fds, wake, handshake ? settings_.run : settings_.shutdown) == WaitResult::kStopped) break;
    for (auto& ch : channels_) ch->noteEvents(fds);
    if (handshake && std::chrono::steady_clock::now() >= deadline) break;
    // Sent already if the client's offer came first; then this does nothing.
    if (std::chrono::steady_clock::now() >= kexinitDue) {
      kexinitDue = kNoDeadline;
      if (ssh_server_send_kexinit(s) != SSH_OK) break;
    }

    if ((fds[0].revents || more) && !pump()) break;

    // libssh may process packets inside any call of the pass (a read, a write's
    // flush); whatever they brought for a channel already passed over is taken up
    // by another pass at once instead of waiting for the socket.
    const auto packetsBefore = counter_.in_packets;
    for (auto& ch : opened_) channels_.push_back(std::move(ch));
    opened_.clear();
    more = false;
    for (auto& ch : channels_) more |= ch->advance();
    std::erase_if(channels_, [](const auto& ch) { return ch->done(); });
    if (counter_.in_packets != packetsBefore || !opened_.empty()) more = true;
    alive = sshSessionAlive(session_.get());
  }

  for (auto& ch : channels_) ch->abandon();
  for (auto& ch : opened_) ch->abandon();
  channels_.clear();
  opened_.clear();
  if (sshSessionAlive(session_.get())) ssh_disconnect(s);
}

}  // namespace

void handleSSHConnection(SshSessionPtr session, const ConnectionSettings& settings,
                         const ConnectionAdmission& admission) {
  Connection connection(std::move(session), settings, admission);
  connection.serve();
  if (admission.leaving) admission.leaving();  // the session, and its socket, go after this
}

}  // namespace halvane
