#include "executor/local_ssh.h"

#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/thread_group.h"
#include "executor/connection.h"
#include "executor/limits.h"
#include "platform/allocator.h"
#include "platform/sockets.h"
#include "ssh/handles.h"

namespace halvane {

struct LocalSshServer::Impl {
  Impl(WakeFd runWake, WakeFd shutdownWake, const RunContext& ctx);

  // A connection's place among those that have not authenticated yet.
  struct Unauthenticated {
    int fd = -1;          // the server's end; open while the connection is in waiting
    bool counted = true;  // in handshaking; under mu
  };

  ConnectionSettings settings;
  RunContext run;       // the caller's run, kept by the server: it may outlive the caller's context
  RunContext shutdown;  // destructor: end every connection
  SshBindPtr bind;

  std::mutex mu;  // guards the bind and the admission state below
  bool closed = false;
  std::size_t open = 0;         // connections admitted whose thread has not ended
  std::size_t handshaking = 0;  // of those, the ones not authenticated (closed ones still ending too)
  std::list<std::shared_ptr<Unauthenticated>> waiting;  // not authenticated nor closed, oldest first

  ThreadGroup connections;  // one thread per connection

  Status admit(UniqueFd socket);
  void authenticated(Unauthenticated* place) noexcept;
  void leaving(Unauthenticated* place) noexcept;
  void ended(Unauthenticated* place) noexcept;
};

// When the last connection ends, the memory its commands freed goes back to the system.
LocalSshServer::Impl::Impl(WakeFd runWake, WakeFd shutdownWake, const RunContext& ctx)
    : run(std::move(runWake), ctx), shutdown(std::move(shutdownWake)), connections(releaseFreeMemory) {}

Status LocalSshServer::Impl::admit(UniqueFd socket) {
  std::shared_ptr<Unauthenticated> place;
  SshSessionPtr session;
  {
    std::lock_guard lock(mu);
    if (closed || run.stopped()) return Error("executor closed");
    // Past this cap a connection is refused rather than another closed: most of the open
    // ones have authenticated, so they are the service's own.
    if (open >= kExecutorMaxConnections) {
      return Error("executor at its limit of " + std::to_string(kExecutorMaxConnections) + " connections");
    }
    // Those closed to make room end on their own threads; while as many again are still
    // ending, a newcomer is refused, so that a flood cannot outrun them.
    if (handshaking >= 2 * kExecutorMaxUnauthenticated)
      return Error("executor busy with unauthenticated connections");
    auto created = newSshSession();
    if (!created) return created.error();
    const int fd = socket.get();
    if (ssh_bind_accept_fd(bind.get(), created->get(), fd) != SSH_OK) {
      // Past a certain point the session has taken the socket and closes it itself.
      if (ssh_get_fd(created->get()) == fd) socket.release();
      return Error("executor session: " + sshErrorText(bind.get()));
    }
    socket.release();  // the session owns it now and closes it with ssh_free
    session = std::move(*created);
    place = std::make_shared<Unauthenticated>();
    place->fd = fd;
    // The newcomer takes the place of the oldest that has still not authenticated: a flood of
    // silent connections holds a bounded number of threads, and the service's own client,
    // which authenticates within a few round trips, still gets in. Shutting the socket down
    // wakes that connection's thread, which then finds its peer gone and ends; the socket
    // itself stays open until then (leaving() takes it out of waiting before it closes).
    if (waiting.size() >= kExecutorMaxUnauthenticated) {
      ::shutdown(waiting.front()->fd, SHUT_RDWR);
      waiting.pop_front();
    }
    waiting.push_back(place);
    ++handshaking;
    ++open;
  }
  try {
    // std::function wants a copyable callable: the session travels in a shared holder.
    auto s = std::make_shared<SshSessionPtr>(std::move(session));
    connections.start([this, s, place] {
      ConnectionAdmission admission{
          .authenticated = [this, p = place.get()]() noexcept { authenticated(p); },
          .leaving = [this, p = place.get()]() noexcept { leaving(p); },
      };
      handleSSHConnection(std::move(*s), settings, admission);
      ended(place.get());
    });
  } catch (const std::exception&) {
    // No thread to be had (the process's or the system's limit, memory): this connection
    // alone is dropped, its session going with the function that was to serve it.
    ended(place.get());
    return Error("executor: no thread for the connection");
  }
  return {};
}

void LocalSshServer::Impl::authenticated(Unauthenticated* place) noexcept {
  std::lock_guard lock(mu);
  waiting.remove_if([place](const auto& p) { return p.get() == place; });
  if (std::exchange(place->counted, false)) --handshaking;
}

void LocalSshServer::Impl::leaving(Unauthenticated* place) noexcept {
  std::lock_guard lock(mu);
  waiting.remove_if([place](const auto& p) { return p.get() == place; });
}

void LocalSshServer::Impl::ended(Unauthenticated* place) noexcept {
  std::lock_guard lock(mu);
  waiting.remove_if([place](const auto& p) { return p.get() == place; });
  if (std::exchange(place->counted, false)) --handshaking;
  --open;
}

LocalSshServer::LocalSshServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalSshServer::~LocalSshServer() {
  close();
  impl_->shutdown.stop();
  impl_->run.stop();  // and those still in their handshake
  impl_->connections.join();
}

Result<UniqueFd> LocalSshServer::openConnection() {
  FdPair pair = makeSocketPair();
  if (!pair.first) return Error::system("executor socket pair", errno);
  if (auto st = serve(std::move(pair.second)); !st) return st.error();
  return std::move(pair.first);
}

Status LocalSshServer::serve(UniqueFd socket) {
  return impl_->admit(std::move(socket));
}

void LocalSshServer::close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
}

bool LocalSshServer::waitIdle(std::chrono::steady_clock::time_point deadline) {
  return impl_->connections.waitIdle(deadline);
}

std::size_t LocalSshServer::connectionCount() {
  return impl_->connections.running();
}

Result<std::unique_ptr<LocalSshServer>> startLocalSSH(const RunContext& ctx, const SshKey& hostSigner,
                                                      const SshKey& accessKey, const std::string& userName) {
  // Out of descriptors the server does not start, and says why; nothing is left behind.
  auto runWake = WakeFd::create();
  if (!runWake) return Error::wrap("executor: ", runWake.error());
  auto shutdownWake = WakeFd::create();
  if (!shutdownWake) return Error::wrap("executor: ", shutdownWake.error());
  auto impl = std::make_unique<LocalSshServer::Impl>(std::move(*runWake), std::move(*shutdownWake), ctx);

  auto bind = newSshBind();
  if (!bind) return bind.error();
  impl->bind = std::move(*bind);
  if (ssh_bind_options_set(impl->bind.get(), SSH_BIND_OPTIONS_BANNER, kExecutorBannerSuffix) != SSH_OK) {
    return Error("executor banner: " + sshErrorText(impl->bind.get()));
  }
  auto hostKey = duplicatePrivateKey(hostSigner.get());
  if (!hostKey) return Error::wrap("executor host key: ", hostKey.error());
  // The bind takes ownership of the key it is given (freed by ssh_bind_free).
  if (ssh_bind_options_set(impl->bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, hostKey->get()) != SSH_OK) {
    return Error("executor host key: " + sshErrorText(impl->bind.get()));
  }
  hostKey->release();

  auto access = publicKeyBase64(accessKey.get());
  if (!access) return Error::wrap("executor access key: ", access.error());
  impl->settings.userName = userName;
  impl->settings.accessKeyBase64 = std::move(*access);
  impl->settings.run = &impl->run;
  impl->settings.shutdown = &impl->shutdown;

  return std::unique_ptr<LocalSshServer>(new LocalSshServer(std::move(impl)));
}

}  // namespace halvane
