// A LAN peer guessing the gateway code: each service answers an address's wrong proofs only
// a few times, then refuses that address at once, while a peer at another address that
// knows the code is served as before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/run_context.h"
#include "gateway/client/tunnel_relay_dial.h"
#include "gateway/protocol/discovery_message.h"
#include "gateway/protocol/envelope.h"
#include "gateway/protocol/proof.h"
#include "gateway/server/server_limits.h"
#include "gateway_lan.h"
#include "test_run.h"

namespace halvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// A second address of the client's computer, from which the guessing peers send.
constexpr const char* kGuesserAddress = "10.77.0.3";
// And one from which a peer that recorded a good call guesses.
constexpr const char* kRecorderAddress = "10.77.0.4";

sockaddr_in ipv4(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

UniqueFd connectFrom(const std::string& source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from = ipv4(source, 0);
  sockaddr_in to = ipv4(kGatewayAddress, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return UniqueFd();
  }
  return fd;
}

// One relay handshake with a wrong proof: true when the gateway went as far as sending its
// nonce, that is, when it took the guess.
bool guessRelay() {
  UniqueFd fd = connectFrom(kGuesserAddress, kTunnelPort);
  if (!fd) return false;
  std::string nonce(24, 'n');
  if (::send(fd.get(), nonce.data(), nonce.size(), MSG_NOSIGNAL) != 24) return false;
  std::string got;
  char buf[24];
  while (got.size() < 24) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    ssize_t n = ::recv(fd.get(), buf, 24 - got.size(), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  std::string proof(32, 'p');
  ::send(fd.get(), proof.data(), proof.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(fd.get(), 2s), "");  // closed without a word
  return true;
}

int guessesTaken(const std::function<bool()>& guess, std::chrono::milliseconds during) {
  int taken = 0, tries = 0;
  for (auto end = Clock::now() + during; Clock::now() < end; ++tries) taken += guess();
  std::cout << "guesses taken: " << taken << " of " << tries << " in " << during.count() << " ms\n";
  return taken;
}

std::string sealedUnder(const std::string& code, const SimDevice& self) {
  nlohmann::json call{{"method", "POST"},
                      {"path", "/tunnel"},
                      {"body", {{"deviceId", self.deviceId}, {"managementToken", self.managementToken}}}};
  auto env = gateway::sealGatewayPayload(code, call);
  if (!env) throw std::runtime_error(env.error().message());
  return gateway::encodeGatewayEnvelope(*env);
}

class GatewayGuessing : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    for (const char* address : {kGuesserAddress, kRecorderAddress}) {
      lan().net.ip(kClientHost, std::string("addr replace ") + address + "/24 dev lan0");
    }
  }
};

TEST_F(GatewayGuessing, WrongRelayProofsLockOutTheirAddressOnly) {
  // The hammering runs on a thread of its own, in the client's computer, while the right
  // code is tried from the computer's other address.
  std::atomic<bool> hammering{true};
  int taken = 0;
  std::thread guesser([&] {
    lan().net.in(kClientHost, [&] { taken = guessesTaken(guessRelay, 1500ms); });
    hammering = false;
  });
  std::this_thread::sleep_for(500ms);
  lan().net.in(kClientHost, [&] {
    test::TestRun ctx;
    auto start = Clock::now();
    auto stream = gateway::dialTunnelRelay(
        ctx, relayConfig{kGatewayAddress, kAPIPort, kTunnelPort, kGatewayCodeTyped, ""});
    EXPECT_TRUE(hammering) << "the right code was tried after the guessing ended";
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(readToEnd(stream->get(), 2s).rfind("SSH-2.0-", 0), 0u);
  });
  guesser.join();
  // Five wrong proofs are taken at once, a sixth after the first second of back-off.
  EXPECT_GE(taken, kFreeProofFailures);
  EXPECT_LE(taken, kFreeProofFailures + 1);
}

TEST_F(GatewayGuessing, WrongAPICodesLockOutTheirAddressOnly) {
  const SimDevice& self = lan().gatewayDevice;
  int unauthorized = 0, refused = 0;
  lan().net.in(kClientHost, [&] {
    auto end = Clock::now() + 1500ms;
    while (Clock::now() < end) {
      UniqueFd fd = connectFrom(kGuesserAddress, kAPIPort);
      ASSERT_TRUE(fd);
      std::string req = httpPost("/rpc", sealedUnder("HVGATE43", self));
      ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
      std::string got = readToEnd(fd.get(), 2s);
      if (got.rfind("HTTP/1.1 401 ", 0) == 0) {
        ++unauthorized;
      } else if (got.rfind("HTTP/1.1 429 ", 0) == 0) {
        ++refused;
        EXPECT_NE(got.find("Retry-After: "), std::string::npos) << got;
      } else {
        ADD_FAILURE() << got;
        break;
      }
    }
    std::cout << "wrong codes opened: " << unauthorized << ", refused unopened: " << refused << "\n";
    // The right code from the guesser's address waits for its back-off too...
    UniqueFd fd = connectFrom(kGuesserAddress, kAPIPort);
    std::string req = httpPost("/rpc", sealedUnder(kGatewayCode, self));
    ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_EQ(readToEnd(fd.get(), 2s).rfind("HTTP/1.1 429 ", 0), 0u);
    // ...and from the computer's other address it is served at once.
    auto start = Clock::now();
    std::string got = rawHttp(kGatewayAddress, kAPIPort, httpPost("/rpc", sealedUnder(kGatewayCode, self)));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
    EXPECT_LT(Clock::now() - start, 1s);
  });
  EXPECT_GE(unauthorized, kFreeProofFailures);
  EXPECT_LE(unauthorized, kFreeProofFailures + 1);
  EXPECT_GT(refused, 0);
}

// A recorded call sent again between guesses opens, but must not wipe the slate clean.
TEST_F(GatewayGuessing, ARecordedCallForgivesNoGuesses) {
  const SimDevice& self = lan().gatewayDevice;
  auto status = [](const std::string& body) {
    UniqueFd fd = connectFrom(kRecorderAddress, kAPIPort);
    std::string req = httpPost("/rpc", body);
    ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    std::string got = readToEnd(fd.get(), 5s);
    return got.substr(0, got.find("\r\n"));
  };
  lan().net.in(kClientHost, [&] {
    const std::string recorded = sealedUnder(kGatewayCode, self);
    ASSERT_EQ(status(recorded), "HTTP/1.1 200 OK");
    for (int i = 1; i < kFreeProofFailures; ++i) {
      EXPECT_EQ(status(sealedUnder("HVGATE43", self)), "HTTP/1.1 401 Unauthorized");
    }
    EXPECT_EQ(status(recorded), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(status(sealedUnder("HVGATE43", self)), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(status(sealedUnder(kGatewayCode, self)), "HTTP/1.1 429 Too Many Requests");
  });
}

// A wrong discovery proof gets no answer whatever happens; what shows the lockout is that
// the guesser's address then gets none for the right proof either.
TEST_F(GatewayGuessing, WrongDiscoveryProofsLockOutTheirAddressOnly) {
  // Sends one request from source with a proof made under proofCode; true when answered.
  auto ask = [](const std::string& source, const std::string& proofCode, std::chrono::milliseconds wait) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from = ipv4(source, 0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    static int counter = 0;
    std::string nonce = "guess-nonce-" + std::to_string(++counter) + "-";
    nonce.resize(24, 'x');
    std::string datagram = gateway::encodeDiscoveryRequest(
        {"HVG1", nonce, gateway::gatewayProof(proofCode, gateway::requestProofMessage(nonce))});
    sockaddr_in to = ipv4(kGatewayAddress, 32145);
    ::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  };
  lan().net.in(kClientHost, [&] {
    for (int i = 0; i < kFreeProofFailures; ++i) EXPECT_FALSE(ask(kGuesserAddress, "HVGATE43", 0ms));
    EXPECT_FALSE(ask(kGuesserAddress, kGatewayCode, 500ms));
    EXPECT_TRUE(ask(lan().net.address(kClientHost), kGatewayCode, 2000ms));
  });
}

TEST_F(GatewayTest, AShortCodeStartsTheGatewayWithAWarning) {
  // The shared gateway's code, HVGATE42, has eight characters.
  EXPECT_TRUE(lan().gateway->running());
  EXPECT_NE((lan().gateway->stdoutText() + lan().gateway->stderrText()).find("警告：网关配对码太短"),
            std::string::npos);
}

}  // namespace
}  // namespace halvane::test
