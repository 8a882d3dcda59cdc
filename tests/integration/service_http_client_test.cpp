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

// What counts as the request's own origin: scheme, host and port all equal. Only such a
// redirect is followed; a 3xx that is not a redirect is the reply.
TEST(ServiceHttpClient, RedirectsAreFollowedOnlyWithinTheOrigin) {
  ScriptedHttpServer other([](int fd, const ReceivedRequest&) {
    writeText(fd, reply(201, "{}"));
    return true;
  });
  std::string location;
  int status = 307;
  ScriptedHttpServer server([&](int fd, const ReceivedRequest& req) {
    if (req.head.starts_with("POST /old ")) {
      writeText(fd, reply(status, "", "Location: " + location + "\r\n"));
    } else {
      writeText(fd, reply(201, "moved:" + req.body));
    }
    return true;
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    int status;
    std::string location;
    std::string refusedFor;  // the origin named in the refusal; empty: followed
  };
  const Case cases[] = {
      {307, "http://127.0.0.1:" + port + "/new", ""},
      {308, "HTTP://127.0.0.1:" + port + "/new", ""},
      {307, "//127.0.0.1:" + port + "/new", ""},
      {307, "http://localhost:" + port + "/new", "http://localhost:" + port},
      {307, "https://127.0.0.1:" + port + "/new", "https://127.0.0.1:" + port},
      {308, other.url("/new"), "http://127.0.0.1:" + std::to_string(other.port())},
      // A scheme this client does not speak has no origin it could share.
      {302, "ftp://127.0.0.1:" + port + "/new", "无法识别的地址"},
      {307, "http://127.0.0.1:" + port + ":99/new", "无法识别的地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    status = c.status;
    location = c.location;
    auto r = post(server.url("/old"), R"({"code":"X"})");
    if (c.refusedFor.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, R"(moved:{"code":"X"})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "服务器把请求重定向到另一地址（" + c.refusedFor +
                                         "），为保护配对码和设备凭据，连接器不会跟随");
    }
  }
  EXPECT_EQ(other.accepted(), 0);

  // 300 and 304 are not redirects to follow: the caller gets them as the reply.
  for (int notFollowed : {300, 304}) {
    status = notFollowed;
    location = "/new";
    auto r = post(server.url("/old"), "{}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, notFollowed);
  }
}

// Every hop of a redirect chain takes its time out of the one limit of the exchange.
TEST(ServiceHttpClient, RedirectHopsShareTheTimeLimit) {
  std::atomic<int> hops{0};
  ScriptedHttpServer server([&](int fd, const ReceivedRequest&) {
    ++hops;
    std::this_thread::sleep_for(150ms);
    writeText(fd, reply(307, "", "Location: /again\r\n"));
    return true;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = post(server.url("/first"), "{}", 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  EXPECT_LT(took, 1s);
  EXPECT_LE(hops.load(), 3);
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
