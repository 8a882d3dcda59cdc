#include "executor/local_ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "core/thread_group.h"
#include "executor/connection.h"
#include "executor/limits.h"
#include "platform/allocator.h"
#include "platform/sockets.h"
#include "platform/tcp_socket.h"
#include "platform/wake_fd.h"
#include "ssh/handles.h"

namespace halvane {

struct LocalSshServer::Impl {
  explicit Impl(const RunContext& ctx);

  ConnectionSettings settings;
  RunContext run;        // the caller's run, kept by the server: it may outlive the caller's context
  RunContext accepting;  // ends with the run or at close(): stop accepting
  RunContext shutdown;   // destructor: end every connection
  SshBindPtr bind;
  UniqueFd listener;  // used by the accepting thread only, once started

  ThreadGroup connections;  // one thread per accepted connection
  std::thread acceptor;

  void acceptLoop();
  void startConnection(UniqueFd socket);
};

namespace {

// Accept failures that say nothing about the listener: the connection went away
// before we took it, or the process is momentarily out of descriptors or memory.
// Ending the accept loop on them would leave the executor deaf until a restart.
bool acceptRetryable(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

Result<UniqueFd> listenLoopback(std::uint16_t& port) {
  const std::string what = std::string("listen tcp ") + kExecutorListenHost + ":0";
  UniqueFd fd = openTcpSocket(AF_INET);
  if (!fd) return Error::system(what, errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, kExecutorListenHost, &addr.sin_addr);
  // Accepted sockets inherit this. Without it, the tail of every burst of SSH packets
  // that is shorter than a loopback segment (64 KiB) waits for the peer's acknowledgement,
  // which the peer delays: replies and bulk output stall for milliseconds each time.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return Error::system(what, errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error::system(what, errno);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// When the last connection ends, the memory its commands freed goes back to the system.
LocalSshServer::Impl::Impl(const RunContext& ctx)
    : run(RunContext::ChildOf{}, ctx),
      accepting(RunContext::ChildOf{}, run),
      connections(releaseFreeMemory) {}

void LocalSshServer::Impl::acceptLoop() {
  for (;;) {
    if (accepting.wait(listener.get(), POLLIN, kNoDeadline) == WaitResult::kStopped) break;
    UniqueFd socket = acceptConnection(listener.get());
    if (socket) {
      startConnection(std::move(socket));
      continue;
    }
    int err = errno;
    if (!acceptRetryable(err)) break;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // The pending connection stays queued; waiting a moment keeps this loop from
      // spinning on it while descriptors are short, yet still leaves on stop.
      if (!accepting.sleepFor(kExecutorAcceptRetryDelay)) break;
    }
  }
  // From here the port refuses connections; those already accepted go on.
  listener.reset();
}

void LocalSshServer::Impl::startConnection(UniqueFd socket) {
  auto session = newSshSession();
  if (!session) return;
  int fd = socket.get();
  // The bind is used from this thread only: ssh_bind_accept_fd writes to it.
  if (ssh_bind_accept_fd(bind.get(), session->get(), fd) != SSH_OK) {
    // Past a certain point the session has taken the socket and closes it itself.
    if (ssh_get_fd(session->get()) == fd) socket.release();
    return;
  }
  socket.release();  // the session owns it now and closes it with ssh_free
  try {
    // std::function wants a copyable callable: the session travels in a shared holder.
    auto s = std::make_shared<SshSessionPtr>(std::move(*session));
    connections.start([this, s] { handleSSHConnection(std::move(*s), settings); });
  } catch (const std::exception&) {
    // No thread to be had (the process's or the system's limit, memory): this connection
    // alone is dropped, its session going with the function that was to serve it. Escaping
    // from the accepting thread, the exception would end the whole connector.
  }
}

LocalSshServer::LocalSshServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

LocalSshServer::~LocalSshServer() {
  close();
  impl_->shutdown.stop();
  impl_->run.stop();  // and those still in their handshake
  impl_->connections.join();
}

std::string LocalSshServer::address() const {
  return std::string(kExecutorListenHost) + ":" + std::to_string(port_);
}

void LocalSshServer::close() {
  impl_->accepting.stop();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
}

bool LocalSshServer::waitIdle(std::chrono::steady_clock::time_point deadline) {
  return impl_->connections.waitIdle(deadline);
}

std::size_t LocalSshServer::connectionCount() {
  return impl_->connections.running();
}

Result<std::unique_ptr<LocalSshServer>> startLocalSSH(const RunContext& ctx, const SshKey& hostSigner,
                                                      const SshKey& accessKey, const std::string& userName) {
  auto impl = std::make_unique<LocalSshServer::Impl>(ctx);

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

  std::uint16_t port = 0;
  auto listener = listenLoopback(port);
  if (!listener) return listener.error();
  impl->listener = std::move(*listener);

  LocalSshServer::Impl* raw = impl.get();
  raw->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<LocalSshServer>(new LocalSshServer(std::move(impl), port));
}

}  // namespace halvane
