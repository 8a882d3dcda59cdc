// The direct transport against a scripted plain-HTTP server on a free loopback port: one
// connection per request, the reply cap, the overall limit and what counts as "no reply".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/wake_fd.h"
#include "scripted_http_server.h"
#include "service/http_client.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;

using test::ReceivedRequest;
using test::ScriptedHttpServer;

void writeText(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\n" + extra + "\r\n" + body;
}

Result<HttpResponse> post(const std::string& url, const std::string& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
  auto req = newJSONRequest("POST", url, body);
  if (!req) return req.error();
  return connectorHTTPClient(std::nullopt, timeout).send(*req);
}

TEST(ServiceHttpClient, SendsTheJSONRequestAsBuilt) {
  ScriptedHttpServer server([](int fd, const ReceivedRequest&) {
    writeText(fd, reply(201, R"({"ok":true})"));
    return true;
  });
  // Large enough that a client would otherwise ask for "100 Continue" and wait for it.
  std::string body = "{\"k\":\"" + std::string(5000, 'x') + "\"}";
  auto r = post(server.url("/pellum/api/connectors/redeem"), body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /pellum/api/connectors/redeem HTTP/1.1\r\n")) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("Expect:"), std::string::npos);
  EXPECT_EQ(reqs[0].body, body);
}

TEST(ServiceHttpClient, TwoClientsOpenTwoConnectionsAndKeepNone) {
  ScriptedHttpServer server([](int fd, const ReceivedRequest&) {
    writeText(fd, reply(200, "{}"));
    return true;
  });
  ASSERT_TRUE(post(server.url("/a"), "{}"));
  ASSERT_TRUE(post(server.url("/b"), "{}"));
  EXPECT_EQ(server.accepted(), 2);
  // Both connections were closed by the client after their reply, not left idle for reuse.
  for (int i = 0; i < 100 && server.closedByClient() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closedByClient(), 2);
}

TEST(ServiceHttpClient, ReplyBodyIsCutAt64KiB) {
  struct Case {
    size_t size;
    size_t kept;
  };
  for (Case c : {Case{65536, 65536}, Case{65537, 65536}, Case{300000, 65536}, Case{10, 10}}) {
    ScriptedHttpServer server([&](int fd, const ReceivedRequest&) {
      std::string body(c.size, 'a');
      std::string head = reply(200, "");
      head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(c.size));
      writeText(fd, head);
      // A client that stops reading at the cap makes this write fail; that is fine.
      (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
      return true;
    });
    auto r = post(server.url("/big"), "{}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.kept) << c.size;
    EXPECT_TRUE(r->bodyError.ok());
  }
}

TEST(ServiceHttpClient, ServerThatNeverAnswersEndsAtTheLimit) {
  ScriptedHttpServer server([](int, const ReceivedRequest&) { return false; });
  auto start = std::chrono::steady_clock::now();
  auto r = post(server.url("/redeem"), "{}", 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + server.url("/redeem") + "\": "))
      << r.error().message();
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 3s);
}

TEST(ServiceHttpClient, BodyThatStallsIsAReadFailureNotAMissingReply) {
  ScriptedHttpServer server([](int fd, const ReceivedRequest&) {
    writeText(fd, "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"device");
    return false;
  });
  auto r = post(server.url("/redeem"), "{}", 400ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  ASSERT_FALSE(r->bodyError.ok());
  EXPECT_TRUE(r->bodyError.error().isTimeout());
}

TEST(ServiceHttpClient, FollowsRedirects) {
  ScriptedHttpServer server([](int fd, const ReceivedRequest& req) {
    if (req.head.starts_with("POST /old ")) {
      writeText(fd, reply(307, "", "Location: /new\r\n"));
    } else {
      writeText(fd, reply(201, "moved:" + req.body));
    }
    return true;
  });
  auto r = post(server.url("/old"), R"({"a":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(moved:{"a":1})");
}

TEST(ServiceHttpClient, RefusedConnectionIsNoReply) {
  int port;
  {
    ScriptedHttpServer gone([](int, const ReceivedRequest&) { return true; });
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto r = post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().isTimeout());
}

}  // namespace
}  // namespace halvane
