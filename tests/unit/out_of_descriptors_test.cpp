// Making what every run needs when the process has no descriptor left: an error value each
// creator reports in its own words, never an exception that ends the process, and things
// work again once descriptors are free.
#include <poll.h>

#include <cerrno>
#include <functional>
#include <string>

#include "core/keys.h"
#include "core/run_context.h"
#include "descriptors_short.h"
#include "executor/local_ssh.h"
#include "gateway/server/gateway_service.h"
#include "gtest/gtest.h"
#include "platform/wake_fd.h"
#include "sanitizers.h"
#include "test_run.h"

namespace halvane {
namespace {

using test::DescriptorsShort;

constexpr const char* kNoDescriptor = "wake-up descriptor: Too many open files";

TEST(OutOfDescriptors, RunContextsAreErrorsUntilDescriptorsAreFreeAgain) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  test::TestRun parent;
  struct Case {
    const char* name;
    std::function<Status()> make;
  } cases[] = {
      {"wake-up descriptor",
       [] {
         auto w = WakeFd::create();
         return w ? Status() : w.error();
       }},
      {"run",
       [] {
         auto r = RunContext::create();
         return r ? Status() : r.error();
       }},
      {"child run",
       [&] {
         auto r = RunContext::childOf(parent);
         return r ? Status() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status made;
    {
      DescriptorsShort none(0);
      made = c.make();
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), kNoDescriptor);
    EXPECT_TRUE(made.error().is(std::errc::too_many_files_open));
    EXPECT_TRUE(c.make()) << "descriptors are free again";
  }
  // One made afterwards works as before: it ends with its parent.
  auto child = RunContext::childOf(parent);
  ASSERT_TRUE(child) << child.error().message();
  parent.stop();
  EXPECT_TRUE((*child)->stopped());
  EXPECT_EQ((*child)->wait((*child)->wakeFd(), POLLIN, kNoDeadline), WaitResult::kStopped);
}

// Either of the executor's two run contexts may be the one that finds no descriptor; the
// server then does not start, and says why.
TEST(OutOfDescriptors, ExecutorThatCannotStartSaysSoAndServesOnceDescriptorsAreBack) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  auto host = generateSigner("host");
  auto access = generateSigner("access");
  ASSERT_TRUE(host && access);
  test::TestRun ctx;
  for (std::size_t free : {0u, 1u}) {
    SCOPED_TRACE(free);
    Result<std::unique_ptr<LocalSshServer>> server = Error("not started");
    {
      DescriptorsShort shortOf(free);
      server = startLocalSSH(ctx, host->signer, access->signer, "halvane");
    }
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), std::string("executor: ") + kNoDescriptor);
  }
  auto server = startLocalSSH(ctx, host->signer, access->signer, "halvane");
  ASSERT_TRUE(server) << server.error().message();
  // A connection short of descriptors is refused alone; the next one is served.
  {
    DescriptorsShort none(0);
    auto refused = (*server)->openConnection();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Too many open files"), std::string::npos)
        << refused.error().message();
  }
  auto served = (*server)->openConnection();
  ASSERT_TRUE(served) << served.error().message();
  served->reset();  // the connection's thread finds its peer gone and ends
  EXPECT_TRUE((*server)->waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST(OutOfDescriptors, GatewayThatCannotStartSaysSo) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  test::TestRun ctx;
  std::string reported;
  Status result;
  {
    DescriptorsShort none(0);
    result = runLANGateway(ctx, "K7PQ-M2XV-9TRD-4HWN", nullptr, runtimeConfig{}, "http://127.0.0.1:1",
                           [&](const Error& e) { reported = e.message(); });
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), std::string("网关服务启动失败：") + kNoDescriptor);
  EXPECT_EQ(reported, result.error().message());
}

}  // namespace
}  // namespace halvane
