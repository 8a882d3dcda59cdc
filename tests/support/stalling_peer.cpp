/*
 * Plays a TCP server whose connections go quiet. The constructor opens the listener and hands it
 * to one thread, whose poll loop accepts, reads and discards until the destructor signals quit_
 * and joins. The sockets belong to that thread alone; callers follow its progress through the
 * atomic counters.
 */
#include "stalling_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/fd.h"
#include "test_process.h"

namespace halvane::test {

StallingPeer::StallingPeer(StallingPeerOptions options) : options_(std::move(options)) {
  auto listener = listenOnLoopback();
  port_ = listener.port;
  thread_ = std::thread([this, fd = listener.fd.release()] { serve(fd); });
}

StallingPeer::~StallingPeer() {
  quit_.signal();
  thread_.join();
}

void StallingPeer::serve(int listenFd) {
  UniqueFd listener(listenFd);
  struct Held {
    UniqueFd fd;
    bool spoke = false;
  };
  std::vector<Held> held;
  for (;;) {
    // Slot 0 is quit_, slot 1 the listener, and held[i] sits at i + 2. Closed entries are
    // therefore erased, and new ones added, only after the read loop.
    std::vector<pollfd> fds = {{quit_.fd(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    for (const auto& h : held) fds.push_back({h.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) return;
    for (size_t i = 0; i < held.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(held[i].fd.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        held[i].fd.reset();  // the other side left; nothing more to hold
        continue;
      }
      if (!held[i].spoke) {
        held[i].spoke = true;
        ++talking_;
        if (!options_.partialReply.empty()) {
          (void)::send(held[i].fd.get(), options_.partialReply.data(), options_.partialReply.size(),
                       MSG_NOSIGNAL);
        }
      }
    }
    std::erase_if(held, [](const Held& h) { return !h.fd; });
    if (fds[1].revents) {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // With closeFirst = 2 the counter reads 0 and 1 for the first two connections, which close;
      // the third is held.
      if (accepted_++ < options_.closeFirst) continue;  // closed here, at once
      held.push_back({std::move(conn)});
    }
  }
}

}  // namespace halvane::test
