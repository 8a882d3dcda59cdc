/*
 * Opens TCP sockets and tunes or questions them through socket options, on a bare descriptor and
 * with no state kept between calls. On Linux the two questions about unacknowledged data are
 * answered from the kernel's own figures; the other branch answers false to both. Only the user
 * timeout reports a failed option to its caller.
 */
#include "platform/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace halvane {

UniqueFd openTcpSocket(int family) {
#ifdef SOCK_CLOEXEC
  return UniqueFd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  // If either flag cannot be set the descriptor is given up, so a caller gets a socket with both
  // or none at all.
  if (fd && (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0))
    fd.reset();
  return fd;
#endif
}

void setTcpKeepAlive(int fd, std::chrono::seconds idle) {
  int on = 1;
  int secs = static_cast<int>(idle.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void acknowledgeNow(int fd) {
#ifdef TCP_QUICKACK
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
  (void)fd;
#endif
}

#ifdef __linux__

Status setTcpUserTimeout(int fd, std::chrono::milliseconds limit) {
  unsigned int ms = static_cast<unsigned int>(limit.count());
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    return Error::system("TCP_USER_TIMEOUT", errno);
  }
  return {};
}

bool stuckInRetransmission(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // Unacknowledged segments alone are normal while data is in flight; a backoff or retransmit
  // count above zero shows that the timer has already run out on them.
  return info.tcpi_unacked > 0 && (info.tcpi_backoff > 0 || info.tcpi_retransmits > 0);
}

bool peerHasEverything(int fd) {
  int queued = 0;  // bytes not yet sent or not yet acknowledged
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
}

void resetOnClose(int fd) {
  // Lingering switched on with a time of zero is what turns close into a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

#else

Status setTcpUserTimeout(int fd, std::chrono::milliseconds limit) {
  // Whole seconds: the time retransmissions may take before the connection is dropped.
  int s = static_cast<int>((limit.count() + 999) / 1000);
  // The seconds are rounded up: 1500 ms gives 2, and 1 ms gives 1 instead of 0.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &s, sizeof s) != 0) {
    return Error::system("TCP_RXT_CONNDROPTIME", errno);
  }
  return {};
}

bool stuckInRetransmission(int) {
  return false;
}

bool peerHasEverything(int) {
  return false;
}

void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

#endif

}  // namespace halvane
