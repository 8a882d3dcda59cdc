// The codes given as options, read by another local account from the running connector's
// command line (/proc/PID/cmdline, as ps reads it): they are gone from there while the
// connector waits for the service, and the options still work.
#include <gtest/gtest.h>

#include "autostart/agent_text.h"
#include "autostart_modes_fixture.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;

class HiddenCodesTest : public AutostartModesTest {
 protected:
  // The process's arguments as the unprivileged account 65534 reads them, NULs and all.
  static std::string commandLineSeenByAnotherUser(pid_t pid) {
    CommandResult r = runCommand({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "cat", "/proc/" + std::to_string(pid) + "/cmdline"},
                                  .name = "setpriv"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // True once the service has received a request on that path whose body holds needle.
  bool serviceReceived(const std::string& path, const std::string& needle) {
    return eventually(
        [&] {
          const auto reply = sim_.control("GET", "/requests?path=" + path);
          for (const auto& e : reply.at("requests"))
            if (e.at("body").get<std::string>().find(needle) != std::string::npos) return true;
          return false;
        },
        20s);
  }

  std::unique_ptr<TestProcess> start(std::vector<std::string> args) {
    ProcessSpec launch;
    launch.argv = {HALVANE_CONNECTOR_EXE};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env();
    launch.name = "connector";
    return std::make_unique<TestProcess>(std::move(launch));
  }
};

TEST_F(HiddenCodesTest, ThePairingCodeIsGoneWhileThePairingWaits) {
  struct Case {
    std::vector<std::string> form;  // how the code is written; CODE stands for it
    std::string optionSeen;         // what remains readable of the option itself
  };
  const Case cases[] = {
      {{"--code", "CODE"}, std::string("--code\0", 7)},
      {{"--code=CODE"}, "--code="},
      {{"-code", "CODE"}, std::string("-code\0", 6)},
      {{"-code=CODE"}, "-code="},
  };
  for (const auto& c : cases) {
    sim_.clearScripts();
    sim_.script("redeem", {.hang = true});
    const std::string code = sim_.issueCode();
    SCOPED_TRACE(c.form.front());
    std::vector<std::string> args = {"--api",          sim_.apiUrl(),  "--pair-only",
                                     "--save-pairing", "--config-dir", dir_};
    for (std::string word : c.form) {
      if (auto at = word.find("CODE"); at != std::string::npos) word.replace(at, 4, code);
      args.push_back(word);
    }
    auto connector = start(args);
    // The code went to the service as before: the process is past its start.
    ASSERT_TRUE(serviceReceived("/redeem", code)) << connector->stderrText();
    const std::string seen = commandLineSeenByAnotherUser(connector->pid());
    EXPECT_EQ(seen.find(code), std::string::npos) << seen;
    EXPECT_NE(seen.find(c.optionSeen + std::string(code.size(), '*')), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string("--config-dir\0", 13) + dir_), std::string::npos) << seen;
    connector->terminate();
  }
}

// A persistent run started with every code option: the codes are gone from its command line
// while it is connected, and the login agent it installed starts a command line without them.
TEST_F(HiddenCodesTest, ACodeStartsNoOtherCommandLine) {
  const std::string code = sim_.issueCode(), gatewayCode = "GW-secret-8841", phoneCode = "PH-secret-5309";
  auto connector = start({"--api", sim_.apiUrl(), "--code", code, "--persistent", "--gateway-code",
                          gatewayCode, "--phone-code", phoneCode, "--config-dir", dir_});
  ASSERT_TRUE(connector->waitForOutput("连接成功", 60s))
      << connector->stdoutText() << connector->stderrText();
  const std::string seen = commandLineSeenByAnotherUser(connector->pid());
  for (const std::string& secret : {code, gatewayCode, phoneCode})
    EXPECT_EQ(seen.find(secret), std::string::npos);
  EXPECT_NE(seen.find("--persistent"), std::string::npos) << seen;

  AgentPlan agent = agentPlanFor(dir_, false);
  const std::string unit = readFile(unitDir() + "/" + agent.unitName);
  ASSERT_FALSE(unit.empty());
  for (const std::string& secret : {code, gatewayCode, phoneCode})
    EXPECT_EQ(unit.find(secret), std::string::npos);
  connector->terminate();
}

// A LAN gateway runs for as long as the connector does; its code is gone from the start. The
// service holds the refresh before the gateway, so no gateway port is ever opened here.
TEST_F(HiddenCodesTest, TheGatewayCodeIsGoneWhileTheGatewayStarts) {
  pairInto(dir_);
  sim_.script("tunnel", {.hang = true});
  const std::string gatewayCode = "GW-secret-2718";
  auto connector = start({"--config-dir", dir_, "--lan-gateway", "--gateway-code=" + gatewayCode});
  ASSERT_TRUE(serviceReceived("/tunnel", "managementToken")) << connector->stderrText();
  const std::string seen = commandLineSeenByAnotherUser(connector->pid());
  EXPECT_EQ(seen.find(gatewayCode), std::string::npos) << seen;
  EXPECT_NE(seen.find("--gateway-code=" + std::string(gatewayCode.size(), '*')), std::string::npos) << seen;
  connector->terminate();
}

}  // namespace
}  // namespace halvane::test
