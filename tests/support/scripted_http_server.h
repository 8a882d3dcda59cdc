#pragma once

// A scripted plain-HTTP server on a free loopback port, for tests of HTTP clients: each
// connection's first request is read whole (head and Content-Length body) and handed to the
// handler, which writes whatever reply the test wants on the descriptor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/wake_fd.h"
#include "test_process.h"
#include "test_run.h"

namespace halvane::test {

struct ReceivedRequest {
  std::string head;  // request line and headers
  std::string body;
};

// Answers each connection with whatever the handler writes; a handler that returns false keeps
// the connection open and silent until the server stops (a service that never answers).
class ScriptedHttpServer {
 public:
  using Handler = std::function<bool(int fd, const ReceivedRequest&)>;

  explicit ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    auto listener = listenOnLoopback();
    listen_ = std::move(listener.fd);
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    stop_.signal();
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // How many connections the client closed by itself while the server still held them.
  int closedByClient() const { return closedByClient_; }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ++accepted_;
      connections_.emplace_back([this, c = std::move(conn)]() mutable { handle(std::move(c)); });
    }
  }

  // Reads until the end of fd or the stop; returns true when the client closed it.
  bool waitForCloseOrStop(int fd) {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return false;
      if (::read(fd, buf, sizeof buf) <= 0) return true;
    }
  }

  void handle(UniqueFd conn) {
    ReceivedRequest req;
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      pollfd fds[2] = {{conn.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      auto n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, n);
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd) want = std::stoul(data.substr(cl + 16));
      }
    }
    req.head = data.substr(0, headEnd + 2);
    req.body = data.substr(headEnd + 4, want);
    {
      std::lock_guard l(mu_);
      requests_.push_back(req);
    }
    handler_(conn.get(), req);
    // Keep the connection as a keep-alive server would, so a client that meant to reuse it
    // could; count the clients that close it instead.
    if (waitForCloseOrStop(conn.get())) ++closedByClient_;
  }

  Handler handler_;
  UniqueFd listen_;
  WakeFd stop_ = halvane::test::wakeFdOrThrow();
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace halvane::test
