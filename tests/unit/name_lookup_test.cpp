// The name lookup that a stop can abandon, and the dialer on top of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "core/tcp_dial.h"
#include "platform/name_lookup.h"
#include "test_process.h"
#include "test_run.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;

bool readyWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

std::string text(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* in = a.family == AF_INET6
                       ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr)
                       : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr);
  ::inet_ntop(a.family, in, buf, sizeof buf);
  return buf;
}

TEST(NameLookup, LiteralsAndNamesAnswer) {
  struct Case {
    const char* host;
    bool literal;  // answered before start() returns
  } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"localhost", false}};
  for (const auto& c : cases) {
    auto lookup = NameLookup::start(c.host, "22");
    ASSERT_TRUE(lookup.ok()) << c.host << ": " << lookup.error().message();
    ASSERT_TRUE(readyWithin(lookup->fd(), c.literal ? 0ms : 5000ms)) << c.host;
    auto addrs = lookup->addresses();
    ASSERT_TRUE(addrs.ok()) << c.host << ": " << addrs.error().message();
    ASSERT_FALSE(addrs->empty()) << c.host;
    bool loopback = false;
    for (const auto& a : *addrs) loopback |= text(a) == "127.0.0.1" || text(a) == "::1";
    EXPECT_TRUE(loopback) << c.host;
  }
}

// Lookups dropped at every stage (still queued, under way, answered): none may touch freed
// memory or leak, which the sanitizer build checks; the resolver serves on afterwards.
TEST(NameLookup, DroppedLookupsAreCleanedUp) {
  for (int i = 0; i < 200; ++i) {
    auto lookup = NameLookup::start("localhost", std::to_string(1000 + i));
    ASSERT_TRUE(lookup.ok());
    if (i % 3 == 0) readyWithin(lookup->fd(), 1ms);
  }
  auto last = NameLookup::start("localhost", "22");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(readyWithin(last->fd(), 5000ms));
  EXPECT_TRUE(last->addresses().ok());
}

TEST(TcpDial, ReachesAListenerByName) {
  auto listener = test::listenOnLoopback();

  test::TestRun ctx;
  auto fd = dialTcp(ctx, "localhost", listener.port, 5s);
  // localhost may list ::1 first, where nothing listens: the next address is tried.
  ASSERT_TRUE(fd.ok()) << fd.error().message();

  ctx.stop();
  auto stopped = dialTcp(ctx, "localhost", listener.port, 5s);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().isCancelled());
}

}  // namespace
}  // namespace halvane
