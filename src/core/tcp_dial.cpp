/*
 * Opens a TCP connection under a single time limit. dialTcp checks its input, fixes one deadline,
 * has the host name resolved and then tries the addresses in order until one connects. The lookup
 * and the connects both wait through the run context with that same deadline, so a stop of the run
 * or the end of the time interrupts either.
 */
#include "core/tcp_dial.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "core/host_port.h"
#include "core/limits.h"
#include "core/text.h"
#include "platform/name_lookup.h"
#include "platform/tcp_socket.h"

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;

// Names the whole limit, not the time this step had: a connect left with 1 of 10 seconds still
// reports 10.
Error timedOut(const std::string& what, std::chrono::seconds limit) {
  return timeoutError(format("%s: timed out after %s", what, limit));
}

Result<std::vector<SocketAddress>> resolve(const RunContext& ctx, const std::string& host,
                                           const std::string& service, Deadline deadline,
                                           std::chrono::seconds limit) {
  const std::string step = "lookup " + host;
  auto lookup = NameLookup::start(host, service);
  if (!lookup) return Error::wrap(step + ": ", lookup.error());
  switch (ctx.wait(lookup->fd(), POLLIN, deadline)) {
    case WaitResult::kStopped:
      return Error::wrap(step + ": ", ctx.error());
    case WaitResult::kTimedOut:
      return timedOut(step, limit);
    case WaitResult::kReady:
      break;
  }
  auto addrs = lookup->addresses();
  if (!addrs) return Error::wrap(step + ": ", addrs.error());
  // An empty list becomes an error here, so the loop in dialTcp has at least one address to try.
  if (addrs->empty()) return Error(step + ": no address");
  return addrs;
}

Result<UniqueFd> connectOne(const RunContext& ctx, const SocketAddress& a, const std::string& addrText,
                            Deadline deadline, std::chrono::seconds limit) {
  const std::string step = "dial tcp " + addrText;
  UniqueFd fd = openTcpSocket(a.family);
  if (!fd) return Error::system(step + ": socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return fd;
  // EINPROGRESS means the handshake goes on in the background and the loop below waits for it; any
  // other error is final for this address.
  if (errno != EINPROGRESS) return Error::system(step + ": connect", errno);
  for (;;) {
    switch (ctx.wait(fd.get(), POLLOUT, deadline)) {
      case WaitResult::kStopped:
        return Error::wrap(step + ": ", ctx.error());
      case WaitResult::kTimedOut:
        return timedOut(step + ": connect", limit);
      case WaitResult::kReady:
        break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable does not mean connected: a failed connect also wakes the wait, and SO_ERROR
    // holds its cause. If the query itself fails, its errno is reported instead.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::system(step + ": connect", err);
    // A wait that failed reports the socket ready before the connection is made.
    sockaddr_storage peer;
    // SO_ERROR is also 0 while the handshake is still under way, so only ENOTCONN here sends the
    // loop back to waiting.
    socklen_t peerLen = sizeof peer;
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 && errno == ENOTCONN)
      continue;
    return fd;
  }
}

}  // namespace

Result<UniqueFd> dialTcp(const RunContext& ctx, const std::string& host, std::int64_t port,
                         std::chrono::seconds limit) {
  const std::string addrText = joinHostPort(host, port);
  if (host.empty()) return Error("dial tcp: missing address");
  // The resolver takes a C string: "127.0.0.1\0.invalid" would be dialled as 127.0.0.1.
  if (hasNul(host)) return Error("dial tcp: the host name contains a NUL byte");
  if (port <= 0 || port > 65535) return Error(format("dial tcp %s: invalid port", addrText));
  if (ctx.stopped()) return Error::wrap(format("dial tcp %s: ", addrText), ctx.error());

  // Computed once, before the lookup: with a limit of 10 seconds, a lookup of 4 and a first
  // address of 5 leave 1 for the second.
  const Deadline deadline = Clock::now() + limit;
  auto addrs = resolve(ctx, host, std::to_string(port), deadline, limit);
  if (!addrs) return Error::wrap("dial tcp: ", addrs.error());

  // Each address in turn, within the one limit; the last failure is the one reported.
  Error last("dial tcp: no address");
  for (const SocketAddress& a : *addrs) {
    auto fd = connectOne(ctx, a, addrText, deadline, limit);
    if (fd) {
      setTcpKeepAlive(fd->get(), kTcpKeepAliveIdle);
      // Best effort: without it a dead path is still found by the keepalive, only later.
      (void)setTcpUserTimeout(fd->get(), kTcpUserTimeout);
      return std::move(*fd);
    }
    last = fd.error();
    // A refused address leads on to the next, but once the shared deadline has passed or the run
    // has stopped, the rest could only fail the same way.
    if (ctx.stopped() || last.isTimeout()) break;
  }
  return last;
}

}  // namespace halvane
