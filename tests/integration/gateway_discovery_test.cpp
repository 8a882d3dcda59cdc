// Gateway discovery on a LAN of network namespaces: the search in one host, real responders
// and scripted peers in the others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/run_context.h"
#include "executor_test_support.h"
#include "gateway/client/discovery_search.h"
#include "gateway/protocol/discovery_message.h"
#include "gateway/protocol/proof.h"
#include "gateway/server/discovery_responder.h"
#include "netns.h"
#include "service_fixture.h"
#include "test_run.h"

namespace halvane::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestNetwork;

constexpr const char* kNotFound = "没有发现手机网关，请确认手机与电脑在同一 Wi\u2011Fi，且手机网关已开启";

runtimeConfig gatewayConfig(const std::string& id, const std::string& name) {
  runtimeConfig cfg;
  cfg.State.DeviceID = id;
  cfg.State.DeviceName = name;
  return cfg;
}

// A real responder, bound inside a host and served on a thread until destruction.
class Responder {
 public:
  Responder(TestNetwork& net, int host, const std::string& code, const runtimeConfig& cfg) {
    // Only the opening has to run inside the host: a socket stays in the network namespace it was
    // created in, so the serving thread needs no namespace of its own. The port is bound by the
    // time the constructor returns, so a request sent right after it is queued rather than lost.
    auto opened = net.in(host, [&] { return gatewayDiscoveryResponder::open(code, cfg); });
    if (!opened) throw std::runtime_error(opened.error().message());
    thread_ = std::thread([this, r = std::move(*opened)]() mutable { result_ = r.serve(ctx_); });
  }
  ~Responder() { (void)stop(); }
  // Can be called again, as the destructor does after a test has called it: the second call finds
  // nothing to join and returns the same result. The join comes before the read because the
  // serving thread writes `result_`.
  Status stop() {
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  test::TestRun ctx_;
  Status result_;
  std::thread thread_;
};

// Port 0 lets the kernel pick a free port, which is what the probes use. The address stays zero,
// so the socket receives on all of the host's interfaces.
UniqueFd udpIn(TestNetwork& net, int host, uint16_t port) {
  return net.in(host, [port] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    return fd;
  });
}

// Gives nothing on a timeout or a socket error. An empty datagram is a real result, an empty
// string, and one longer than the buffer is cut to 4096 bytes. The address returned is the
// sender's, ready to be used for a reply.
std::optional<std::pair<std::string, sockaddr_in>> receiveFrom(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return std::make_pair(std::string(buf, static_cast<size_t>(n)), from);
}

// Takes a dotted IPv4 address, since inet_pton resolves no names.
sockaddr_in discoveryPortOf(const char* host) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(32145);
  ::inet_pton(AF_INET, host, &to.sin_addr);
  return to;
}

void sendTo(int fd, const std::string& datagram, const sockaddr_in& to) {
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A scripted peer on the discovery port: it waits for one search and answers it with the
// datagrams `script` makes from the search's nonce, each after its delay.
struct Scripted {
  // Counted from the arrival of the search, not from the previous datagram, so a script lists its
  // entries in ascending order; an entry whose time has passed goes out at once.
  std::chrono::milliseconds delay;
  std::function<std::string(const std::string& nonce)> make;
};
class ScriptedPeer {
 public:
  // The socket is bound before the thread starts, so a search made right after construction
  // reaches it.
  ScriptedPeer(TestNetwork& net, int host, std::vector<Scripted> script) : fd_(udpIn(net, host, 32145)) {
    thread_ = std::thread([this, script = std::move(script)] {
      auto request = receiveFrom(fd_.get(), 5s);
      if (!request) return;
      auto decoded = decodeDiscoveryRequest(request->first);
      // A request that does not decode still gets the script's datagrams, made from an empty
      // nonce.
      std::string nonce = decoded ? decoded->Nonce : "";
      auto start = Clock::now();
      for (const auto& s : script) {
        std::this_thread::sleep_until(start + s.delay);
        sendTo(fd_.get(), s.make(nonce), request->second);
      }
    });
  }
  // Nothing interrupts the thread, so this waits for the rest of the script, or up to 5 s if no
  // search ever came.
  ~ScriptedPeer() { thread_.join(); }

 private:
  UniqueFd fd_;
  std::thread thread_;
};

// An answer as a gateway holding `code` makes it, with fields a test may change.
std::function<std::string(const std::string&)> answer(const std::string& code, const std::string& id,
                                                      std::function<void(discoveryResponse&)> change = {}) {
  return [=](const std::string& nonce) {
    discoveryResponse r{
        32146, id, "HVG1", "gw " + id, nonce, gatewayProof(code, responseProofMessage(nonce, id)), 32147};
    // Runs after the proof is computed. A changed nonce or device ID therefore no longer matches
    // the proof, while a changed magic leaves the proof itself valid.
    if (change) change(r);
    return encodeDiscoveryResponse(r);
  };
}
std::function<std::string(const std::string&)> text(std::string datagram) {
  return [d = std::move(datagram)](const std::string&) { return d; };
}

// `within` becomes an absolute deadline. The default of 4 s lies beyond the search's own window of
// about 3 s, so it is the window that ends a search that finds nothing.
Result<relayConfig> search(TestNetwork& net, const std::string& code, std::chrono::milliseconds within = 4s) {
  return net.in(0, [&] { return discoverPhoneGateway(code, Clock::now() + within); });
}

TEST(GatewayDiscovery, FindsTheGatewayThatHoldsTheCode) {
  TestNetwork net(3);
  Responder right(net, 1, "ABCDEF", gatewayConfig("dev-1", "Lab <phone>"));
  // A second gateway on the same LAN with another code, whose presence must not affect the result.
  Responder other(net, 2, "ZZZZZZ", gatewayConfig("dev-2", "other"));
  auto relay = search(net, " ab-cd-ef ");
  ASSERT_TRUE(relay) << relay.error().message();
  // The code comes back normalized: " ab-cd-ef " was searched for and "ABCDEF" is stored. The name
  // keeps its angle brackets unescaped.
  EXPECT_EQ(*relay, (relayConfig{"10.77.0.2", 32146, 32147, "ABCDEF", "Lab <phone>"}));

  // A request with lower-case member names is answered the same way.
  UniqueFd probe = udpIn(net, 0, 0);
  const sockaddr_in to = discoveryPortOf("10.77.0.2");
  sendTo(probe.get(),
         R"({"magic":"HVG1","nonce":"abc","proof":")" + gatewayProof("ABCDEF", requestProofMessage("abc")) +
             "\"}",
         to);
  auto reply = receiveFrom(probe.get(), 2s);
  ASSERT_TRUE(reply);
  auto decoded = decodeDiscoveryResponse(reply->first);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Nonce, "abc");
  EXPECT_EQ(decoded->Proof, gatewayProof("ABCDEF", responseProofMessage("abc", "dev-1")));
  // Pins the order and compact form of the encoded members; `rfind` from position 0 is a prefix
  // test.
  EXPECT_EQ(reply->first.rfind(R"({"apiPort":32146,"deviceId":"dev-1","magic":"HVG1",)", 0), 0u)
      << reply->first;
}

TEST(GatewayDiscovery, FirstProvenAnswerWins) {
  for (bool secondFirst : {false, true}) {
    TestNetwork net(3);
    auto early = secondFirst ? 400ms : 50ms;
    auto late = secondFirst ? 50ms : 400ms;
    ScriptedPeer a(net, 1, {{early, answer("ABCDEF", "a")}});
    ScriptedPeer b(net, 2, {{late, answer("ABCDEF", "b")}});
    auto relay = search(net, "ABCDEF");
    ASSERT_TRUE(relay) << relay.error().message();
    EXPECT_EQ(relay->Host, secondFirst ? "10.77.0.3" : "10.77.0.2");
    EXPECT_EQ(relay->Name, secondFirst ? "gw b" : "gw a");
  }
}

TEST(GatewayDiscovery, AWrongCodeOnEitherSideFindsNothingAfterTheWindow) {
  struct Case {
    const char* client;
    const char* gateway;
  } cases[] = {{"ABCDEF", "ABCDEG"}, {"ABCDEG", "ABCDEF"}};
  for (const auto& c : cases) {
    TestNetwork net(2);
    Responder gw(net, 1, c.gateway, gatewayConfig("dev-1", "gw"));
    auto started = Clock::now();
    auto relay = search(net, c.client);
    auto took = Clock::now() - started;
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().message(), kNotFound);
    // The lower bound shows that the search waited its window out instead of giving up early; the
    // upper one, below the 4 s deadline, shows that the window ended it.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3800ms);
  }
}

TEST(GatewayDiscovery, IgnoresEverythingButAProvenAnswerToThisSearch) {
  TestNetwork net(2);
  std::vector<Scripted> script;
  // The explicit length of 25 keeps the NUL byte, where the literal alone would end after 24
  // characters. The last entry is an empty datagram.
  for (std::string junk : {std::string("not json"), std::string("{\"magic\":\"HVG1\",\"nonce\":\0}", 25),
                           std::string("{\"apiPort\":1e400}"), std::string("{\"apiPort\":\"32146\"}"),
                           std::string("[1,2,3]"), std::string(2500, ' ') + "{}", std::string()}) {
    script.push_back({0ms, text(junk)});
  }
  auto at = 10ms;
  // Spaces the answers 10 ms apart, starting at 20 ms. The five bad ones go out from 20 to 60 ms
  // and the good one at 70 ms, so accepting any earlier answer would show in the final comparison.
  auto next = [&] { return at += 10ms; };
  script.push_back({next(), answer("ABCDEF", "x", [](auto& r) { r.Magic = "hvg1"; })});
  // The proof still fits the real nonce; only the nonce in the answer differs.
  script.push_back({next(), answer("ABCDEF", "x", [](auto& r) { r.Nonce = "an earlier search"; })});
  script.push_back({next(), answer("ABCDEF", "x", [](auto& r) { r.DeviceID = "someone else"; })});
  script.push_back({next(), answer("ABCDEG", "x")});
  // The start of a correct proof must not pass for the whole.
  script.push_back({next(), answer("ABCDEF", "x", [](auto& r) { r.Proof = r.Proof.substr(0, 42); })});
  // The one that counts: no API port, so the relay gets zero, taken as it is.
  script.push_back({next(), [](const std::string& nonce) {
                      return R"({"deviceId":"ok","magic":"HVG1","name":"good","nonce":")" + nonce +
                             R"(","proof":")" + gatewayProof("ABCDEF", responseProofMessage(nonce, "ok")) +
                             R"(","tunnelPort":9})";
                    }});
  ScriptedPeer peer(net, 1, script);
  auto relay = search(net, "ABCDEF");
  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(*relay, (relayConfig{"10.77.0.2", 0, 9, "ABCDEF", "good"}));
}

TEST(GatewayDiscovery, ShortCodesAndNearDeadlines) {
  TestNetwork net(2);
  ScriptedPeer silent(net, 1, {});
  // Without its dashes this code has five characters, one fewer than the codes accepted elsewhere,
  // and is refused with a message of its own.
  auto relay = search(net, "ab-cd-e");
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), "请先输入手机网关配对码");

  auto started = Clock::now();
  // Here the caller's deadline comes before the window, so the search must end after about 1 s,
  // with the same error as a full search.
  relay = search(net, "ABCDEF", 1s);
  auto took = Clock::now() - started;
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), kNotFound);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1800ms);
}

TEST(GatewayDiscovery, ResponderSurvivesGarbageAndAnswersNoUnprovenRequest) {
  TestNetwork net(2);
  Responder gw(net, 1, "ABCDEF", gatewayConfig("dev-1", "gw"));
  UniqueFd probe = udpIn(net, 0, 0);
  const sockaddr_in to = discoveryPortOf("10.77.0.2");
  // Two of these carry a correct proof and must still be ignored: one for its empty nonce, the
  // other for its magic. The 65000 brackets nest deeply yet fit in one UDP datagram.
  for (std::string junk :
       {std::string("\0\0\0", 3), std::string("{\"Magic\":\"HVG1\",\"Nonce\":\"n\",\"Proof\":\"x\"}"),
        std::string("{\"Magic\":\"HVG1\",\"Nonce\":\"\",\"Proof\":\"") +
            gatewayProof("ABCDEF", requestProofMessage("")) + "\"}",
        std::string("{\"Magic\":\"HVG2\",\"Nonce\":\"n\",\"Proof\":\"") +
            gatewayProof("ABCDEF", requestProofMessage("n")) + "\"}",
        std::string("{\"Nonce\":1e400}"), std::string(65000, '['), std::string("{\"Magic\":[]}")}) {
    sendTo(probe.get(), junk, to);
  }
  // Also gives the responder time to work through the junk before the search below shows that it
  // still serves.
  EXPECT_FALSE(receiveFrom(probe.get(), 300ms)) << "an unproven request was answered";
  auto relay = search(net, "ABCDEF");
  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(relay->Host, "10.77.0.2");
}

// A proven request recorded on the LAN and sent again (under any sender address) gets no
// second answer, and fresh proven requests are answered at a bounded rate: the answers are
// larger than the requests and go wherever the sender address points.
TEST(GatewayDiscovery, ResponderAnswersEachNonceOnceAndAtABoundedRate) {
  TestNetwork net(2);
  Responder gw(net, 1, "ABCDEF", gatewayConfig("dev-1", "gw"));
  UniqueFd probe = udpIn(net, 0, 0);
  const sockaddr_in to = discoveryPortOf("10.77.0.2");
  auto request = [](const std::string& nonce) {
    return encodeDiscoveryRequest({"HVG1", nonce, gatewayProof("ABCDEF", requestProofMessage(nonce))});
  };
  // Counts replies until none arrives for `quiet`; the wait starts afresh after each reply.
  auto answers = [&](std::chrono::milliseconds quiet) {
    int n = 0;
    while (receiveFrom(probe.get(), quiet)) ++n;
    return n;
  };

  for (int i = 0; i < 5; ++i) sendTo(probe.get(), request("recorded"), to);
  EXPECT_EQ(answers(300ms), 1);

  std::this_thread::sleep_for(2s);  // the rate's burst fills up again
  // Every nonce is new, so answering each nonce once cannot be what holds the count down; only the
  // rate can. The result is checked as a range because it depends on timing.
  for (int i = 0; i < 100; ++i) sendTo(probe.get(), request("burst-" + std::to_string(i)), to);
  int burst = answers(300ms);
  EXPECT_GE(burst, 10);
  EXPECT_LE(burst, 24);

  // A search made after the flood still finds the gateway.
  std::this_thread::sleep_for(1s);
  auto relay = search(net, "ABCDEF");
  ASSERT_TRUE(relay) << relay.error().message();
}

TEST(GatewayDiscovery, ResponderReportsABusyPortAndEndsWithItsContext) {
  TestNetwork net(2);
  Responder first(net, 1, "ABCDEF", gatewayConfig("dev-1", "gw"));
  // Runs in the same host as the first responder, because ports belong to a network namespace: in
  // another host the bind would not collide.
  auto second =
      net.in(1, [] { return runGatewayDiscovery(test::TestRun(), "ABCDEF", gatewayConfig("d", "n")); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("网关发现端口启动失败：", 0), 0u) << second.error().message();
  // The system error code must survive under the translated message.
  EXPECT_TRUE(second.error().is(std::errc::address_in_use)) << second.error().message();

  auto started = Clock::now();
  Status ended = first.stop();
  EXPECT_LT(Clock::now() - started, 1s);
  // Ending through the context is reported as a cancellation, not as success.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().isCancelled());
  // The port is free again once the responder has ended.
  EXPECT_NO_THROW(Responder again(net, 1, "ABCDEF", gatewayConfig("dev-1", "gw")));
}

TEST(GatewayDiscovery, SearchEndsAtOnceWhenItsRunStops) {
  TestNetwork net(2);
  test::TestRun ctx;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    ctx.stop();
  });
  auto started = Clock::now();
  auto relay = net.in(0, [&] { return discoverPhoneGateway("ABCDEF", Clock::now() + 4s, &ctx); });
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  stopper.join();
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().isCancelled());
  // Stopped at 200 ms; a search that ignored the stop would run for about 3 s.
  EXPECT_LT(Clock::now() - started, 1s);
}

// --via-phone auto in the entry: the search runs in the connector's own host.
TEST(GatewayDiscovery, EntryAutoPairsThroughTheGatewayItFinds) {
  TestNetwork net(2);
  test::TempDir home;
  auto run = [&] {
    test::ProcessSpec launch = net.inside(
        0, {.argv = {HALVANE_CONNECTOR_EXE, "--code", "PAIR-1", "--via-phone", "auto", "--phone-code",
                     "ab-cd-ef", "--pair-only", "--save-pairing", "--config-dir", home.file("config")}});
    // HOME points into the temporary directory, which keeps the run away from the user's own
    // files.
    launch.env = {{"HOME", home.path()}, {"HALVANE_MACHINE_ID", "m"}};
    return test::runCommand(std::move(launch));
  };

  auto started = Clock::now();
  // No responder exists yet, so this run must search its window out and fail.
  test::CommandResult none = run();
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(svctest::lastLine(none.err), std::string("手机网关设置无效：") + kNotFound);
  EXPECT_GE(Clock::now() - started, 2900ms);

  // Found: the pairing goes to the gateway's address, here with nobody on its API port.
  Responder gw(net, 1, "ABCDEF", gatewayConfig("dev-1", "gw"));
  test::CommandResult found = run();
  EXPECT_EQ(found.status, 1);
  std::string last = svctest::lastLine(found.err);
  EXPECT_EQ(last.rfind("连接器启动失败：无法访问 Halvane：无法连接手机网关：", 0), 0u) << last;
  // The address and API port were never given on the command line, so they can only come from the
  // discovery answer.
  EXPECT_NE(last.find("10.77.0.2:32146"), std::string::npos) << last;
}

}  // namespace
}  // namespace halvane::gateway
