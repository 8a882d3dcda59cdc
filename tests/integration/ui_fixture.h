#pragma once

// The UI's server and routes in this process against the service simulator, with the
// connector run and the folder dialog replaced where a test says so; and a raw HTTP exchange
// for what libcurl hides (headers, a body that is never sent).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "connector/assemble.h"
#include "service_fixture.h"
#include "ui/http_server.h"
#include "ui/routes.h"
#include "ui/ui_state.h"
#include "ui/web_ui.h"

namespace halvane::uitest {

using test::HttpReply;
using test::ScopedEnv;

// A connection to 127.0.0.1:port, or none.
inline UniqueFd loopbackConnection(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
  return fd;
}

// Sends request as it stands and reads until the server closes or limit passes.
inline std::string rawExchange(int port, const std::string& request,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  UniqueFd fd = loopbackConnection(port);
  if (!fd) return {};
  if (!request.empty()) ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, pollTimeoutMs(deadline)) <= 0) break;
    char buf[4096];
    auto n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class UIServerTest : public svctest::ServiceSimTest {
 protected:
  void SetUp() override {
    ServiceSimTest::SetUp();
    certs_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", sim().info().caFile);
  }
  void TearDown() override {
    if (server_) server_->shutdown();
    certs_.reset();
  }

  void startUI(UIHandlerParts parts = {}) {
    if (!parts.runConnector) parts.runConnector = runProductConnector;  // as the entry gives it
    state_ = newConnectorUIState(configDir(), sim().apiUrl());
    auto server = UIHttpServer::listenLoopback();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    base_ = newUIBasePath();
    server_->serve(registerHandlers(state_, base_, std::move(parts)));
  }

  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + base_ + name;
  }
  // The Host header line a client of the listener sends.
  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  HttpReply call(const std::string& method, const std::string& name, const std::string& body = {}) {
    return test::httpExchange(method, url(name), body, {"Content-Type: application/json"});
  }
  nlohmann::json callJSON(const std::string& method, const std::string& name, const std::string& body = {},
                          long* status = nullptr) {
    HttpReply r = call(method, name, body);
    if (status) *status = r.status;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  nlohmann::json state() { return callJSON("GET", "api/state"); }

  std::unique_ptr<ScopedEnv> certs_;
  std::shared_ptr<connectorUIState> state_;
  std::unique_ptr<UIHttpServer> server_;
  std::string base_;
};

}  // namespace halvane::uitest
