#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace halvane {

// One request as a route sees it.
struct UIRequest {
  std::string method;      // as sent ("GET", "POST", ...)
  std::string path;        // the target without its query
  std::string body;        // the body's first bytes (up to the UI's limit), when the route reads it
  bool bodyWhole = false;  // the body was read to its end within the limit
  // A browser said the request comes from another site: an Origin other than the listener's
  // own, or a Sec-Fetch-Site other than "same-origin" and "none". Other ports of this machine
  // are the same site to a browser, so "same-site" counts as another.
  bool crossSite = false;
};

struct UIReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the server does once a request's header is in. Deciding before the body is read lets a
// route refuse a wrong method without taking any of it.
struct UIRoute {
  bool readBody = false;
  // Runs on a thread of its own instead of the server's I/O thread: pairing, the folder
  // dialog and the management requests block for seconds or minutes.
  bool blocking = false;
  std::function<UIReply(const UIRequest&)> handle;
};
using UIRouter = std::function<UIRoute(const UIRequest& head)>;

// The UI's HTTP/1.1 server on 127.0.0.1: a request's header must arrive within the header
// limit and its body within the body limit after it, the handler has no time limit, and at
// most the connection limit are served at once. A request whose Host is not the listener's
// own ("127.0.0.1:PORT" or "localhost:PORT") is answered 421 before any route sees it: a page
// of a name that resolves to this machine (DNS rebinding) reads nothing. It serves on a
// thread of its own from construction to shutdown().
class UIHttpServer {
 public:
  // Listens on 127.0.0.1 on a port the system chooses.
  static Result<std::unique_ptr<UIHttpServer>> listenLoopback();
  ~UIHttpServer();
  UIHttpServer(const UIHttpServer&) = delete;
  UIHttpServer& operator=(const UIHttpServer&) = delete;

  int port() const;
  // Starts serving with router; called once.
  void serve(UIRouter router);
  // Stops accepting, closes connections that wait for a request, and waits, without a
  // deadline, until every request in progress has been answered.
  void shutdown();

  struct Impl;

 private:
  explicit UIHttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvane
