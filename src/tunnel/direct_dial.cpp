// The direct way to the tunnel server: TCP to its SSH port.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "platform/network_watch.h"
#include "platform/wake_fd.h"
#include "tunnel/limits.h"
#include "tunnel/transports.h"

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// One name lookup. getaddrinfo cannot be interrupted, so a lookup that needs the network
// runs on a thread of its own; the caller stops waiting when the run stops or the time is
// up, and the thread finishes on its own and frees what it shares (nothing it touches
// belongs to the caller).
struct Lookup {
  std::string host;
  std::string service;
  std::mutex mutex;
  bool done = false;
  int rc = 0;
  std::vector<Address> addrs;
  WakeFd finished;
};

int runLookup(const std::string& host, const std::string& service, int flags, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    a.family = ai->ai_family;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return 0;
}

Result<std::vector<Address>> resolve(const RunContext& ctx, const std::string& host,
                                     const std::string& service, Clock::time_point deadline,
                                     std::chrono::seconds limit) {
  std::vector<Address> addrs;
  // A literal address needs no lookup and no thread.
  int rc = runLookup(host, service, AI_NUMERICHOST, addrs);
  if (rc == 0) return addrs;

  std::shared_ptr<Lookup> job;
  try {
    job = std::make_shared<Lookup>();
    job->host = host;
    job->service = service;
    std::thread([job] {
      std::vector<Address> found;
      int r = runLookup(job->host, job->service, 0, found);
      std::lock_guard lock(job->mutex);
      job->rc = r;
      job->addrs = std::move(found);
      job->done = true;
      job->finished.signal();
    }).detach();
  } catch (const std::exception& e) {
    return Error(format("lookup %s: %s", host, e.what()));
  }

  for (;;) {
    {
      std::lock_guard lock(job->mutex);
      if (job->done) {
        if (job->rc != 0) {
          const char* why = job->rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(job->rc);
          return Error(format("lookup %s: %s", host, why));
        }
        if (job->addrs.empty()) return Error(format("lookup %s: no address", host));
        return std::move(job->addrs);
      }
    }
    if (ctx.stopped()) return Error::wrap(format("lookup %s: ", host), ctx.error());
    int timeout = pollTimeoutMs(deadline);
    if (timeout == 0) {
      return Error(format("lookup %s: timed out after %s", host, limit),
                   std::make_error_code(std::errc::timed_out));
    }
    pollfd fds[2] = {{job->finished.fd(), POLLIN, 0}, {ctx.wakeFd(), POLLIN, 0}};
    ::poll(fds, 2, timeout);
  }
}

void setKeepAlive(int fd) {
  int on = 1;
  int idle = static_cast<int>(kTcpKeepAliveIdle.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // SSH packets are small and interactive; waiting to coalesce them only adds latency.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Best effort: without it a dead path is still found by the keepalive, only later.
  (void)setTcpUserTimeout(fd, kTcpUserTimeout);
}

Result<UniqueFd> connectOne(const RunContext& ctx, const Address& a, const std::string& addrText,
                            Clock::time_point deadline, std::chrono::seconds limit) {
  UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::system(format("dial tcp %s: socket", addrText), errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return fd;
  if (errno != EINPROGRESS) return Error::system(format("dial tcp %s: connect", addrText), errno);
  for (;;) {
    if (ctx.stopped()) return Error::wrap(format("dial tcp %s: ", addrText), ctx.error());
    int timeout = pollTimeoutMs(deadline);
    if (timeout == 0) {
      return Error(format("dial tcp %s: connect: timed out after %s", addrText, limit),
                   std::make_error_code(std::errc::timed_out));
    }
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {ctx.wakeFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return Error::system(format("dial tcp %s: poll", addrText), errno);
    if (n <= 0 || fds[0].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::system(format("dial tcp %s: connect", addrText), err);
    return fd;
  }
}

}  // namespace

Result<UniqueFd> dialTcp(const RunContext& ctx, const std::string& host, std::int64_t port,
                         std::chrono::seconds limit) {
  std::string addrText = tunnelEndpointAddress(host, port);
  if (host.empty()) return Error("dial tcp: missing address");
  // The resolver takes a C string: "127.0.0.1\0.invalid" would be dialled as 127.0.0.1.
  if (hasNul(host)) return Error("dial tcp: the host name contains a NUL byte");
  if (port <= 0 || port > 65535) return Error(format("dial tcp %s: invalid port", addrText));
  if (ctx.stopped()) return Error::wrap(format("dial tcp %s: ", addrText), ctx.error());

  auto deadline = Clock::now() + limit;
  auto addrs = resolve(ctx, host, std::to_string(port), deadline, limit);
  if (!addrs) return Error::wrap("dial tcp: ", addrs.error());

  // Each address in turn, within the one limit; the last failure is the one reported.
  Error last("dial tcp: no address");
  for (const Address& a : *addrs) {
    auto fd = connectOne(ctx, a, addrText, deadline, limit);
    if (fd) {
      setKeepAlive(fd->get());
      return std::move(*fd);
    }
    last = fd.error();
    if (ctx.stopped() || last.isTimeout()) break;
  }
  return last;
}

Result<TunnelStream> dialDirect(const RunContext& ctx, const std::string& host, std::int64_t port) {
  auto fd = dialTcp(ctx, host, port, kDirectConnectTimeout);
  if (!fd) return fd.error();
  return TunnelStream{std::move(*fd), nullptr};
}

}  // namespace halvane
