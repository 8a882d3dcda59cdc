// The client side of the SSH handshake over a stream that one of the ways produced.
#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "core/text.h"
#include "ssh/session_wait.h"
#include "tunnel/limits.h"
#include "tunnel/transports.h"

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;

Error timedOut() {
  return timeoutError(format("超时（%s 内未完成）", kSshHandshakeTimeout));
}

Status setOption(ssh_session s, ssh_options_e option, const void* value) {
  if (ssh_options_set(s, option, value) != SSH_OK) return sshError(s, "invalid SSH option");
  return {};
}

// Every setting the handshake reads is given here. What is left unset the library would
// derive from the user's home and files (known hosts, identities, configuration), and a
// failure to derive it would end the handshake before the stream is adopted.
Status configure(ssh_session s, const std::string& host, std::int64_t port,
                 const sshClientSettings& settings) {
  // The host name serves only the library's messages (our check ignores it); a name it
  // will not take does not stop the handshake.
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  int p = static_cast<int>(port);
  if (port > 0 && port <= 65535) ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  // The library takes C strings: a NUL would log in as a shorter user name.
  if (hasNul(settings.user)) return Error("invalid SSH option: the user name contains a NUL byte");
  if (auto st = setOption(s, SSH_OPTIONS_USER, settings.user.c_str()); !st) return st;
  if (auto st = setOption(s, SSH_OPTIONS_HOSTKEYS, settings.hostKeyAlgorithms.c_str()); !st) return st;
  if (auto st = setOption(s, SSH_OPTIONS_SSH_DIR, "/nonexistent"); !st) return st;
  if (auto st = setOption(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null"); !st) return st;
  if (auto st = setOption(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"); !st) return st;
  return {};
}

}  // namespace

Result<TunnelClient> sshClientHandshake(const RunContext& ctx, TunnelStream stream, const std::string& host,
                                        std::int64_t port, const sshClientSettings& settings) {
  auto deadline = Clock::now() + kSshHandshakeTimeout;
  auto made = newSshSession();
  if (!made) return made.error();
  TunnelClient client{std::move(stream), std::move(*made)};
  ssh_session s = client.session.get();
  if (auto st = configure(s, host, port, settings); !st) return st.error();

  // The library closes the descriptor it runs on in its error paths and when the session
  // is freed, so it gets a duplicate of its own: the stream's descriptor is closed by the
  // stream alone, and no descriptor is ever closed twice (a second close could hit a
  // descriptor another thread has just opened under the same number).
  int libFd = ::fcntl(client.stream.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (libFd < 0) return Error::system("dup", errno);
  if (ssh_options_set(s, SSH_OPTIONS_FD, &libFd) != SSH_OK) {
    ::close(libFd);
    return sshError(s, "invalid SSH option");
  }
  if (client.stream.io != nullptr && ssh_set_socket_io(s, client.stream.io) != SSH_OK)
    return sshError(s, "invalid SSH transport");
  ssh_set_blocking(s, 0);
  int fd = client.stream.fd.get();

  auto drive = [&](auto step) -> Status {
    for (;;) {
      int rc = step();
      if (rc != SSH_AGAIN) return rc == SSH_OK ? Status() : Status(sshError(s, "SSH handshake failed"));
      switch (waitForSession(s, fd, deadline, &ctx)) {
        case WaitResult::kReady:
          break;
        case WaitResult::kStopped:
          return ctx.error();
        case WaitResult::kTimedOut:
          return timedOut();
      }
    }
  };

  if (auto st = drive([&] { return ssh_connect(s); }); !st) return st.error();

  // The key exchange has proven that the server holds this key; it must be the pinned
  // one before anything of ours (the user name, the tunnel key's signature) is sent.
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(s, &presented) != SSH_OK || presented == nullptr) {
    return sshError(s, "no host key from server");
  }
  if (auto st = settings.checkHostKey(SshKey(presented)); !st) return st.error();

  bool keyRefused = false;
  Status auth = drive([&] {
    switch (ssh_userauth_publickey(s, nullptr, settings.signer.get())) {
      case SSH_AUTH_SUCCESS:
        return SSH_OK;
      case SSH_AUTH_AGAIN:
        return SSH_AGAIN;
      case SSH_AUTH_DENIED:
        keyRefused = true;
        return SSH_ERROR;
      default:
        return SSH_ERROR;
    }
  });
  // Said by the server whose key was just checked: the device's key is no longer admitted.
  if (!auth && keyRefused) return Error(auth.error().message(), credentialsRefusedCode());
  if (!auth) return auth.error();

  // The library made the socket blocking when it adopted it. From here on its writes
  // must never wait for the network: the one thread that owns the session also serves
  // the stop, the keepalive and every forwarded connection.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::system("fcntl", errno);
  return client;
}

}  // namespace halvane
