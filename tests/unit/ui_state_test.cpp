// The UI's shared state: the activity log, the connected flag read from status lines, and the
// public state object the page polls.
#include <gtest/gtest.h>

#include <string>

#include "ui/ui_state.h"

namespace halvane {
namespace {

TEST(UIState, LogEntryIsTimeTwoSpacesAndTheLine) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(uiLogEntry(t, "已断开"), "09:05:03  已断开");
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(uiLogEntry(t, ""), "23:59:59  ");
}

TEST(UIState, LogKeepsTheNewestHundredInOrder) {
  connectorUIState s("/nonexistent", "https://x");
  for (int i = 1; i <= 101; ++i) s.notify("line " + std::to_string(i));
  ASSERT_EQ(s.logs.size(), 100u);
  EXPECT_TRUE(s.logs.front().ends_with("  line 2")) << s.logs.front();
  EXPECT_TRUE(s.logs.back().ends_with("  line 101")) << s.logs.back();
  auto logs = s.publicState()["logs"];
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_TRUE(logs[99].get<std::string>().ends_with("line 101"));
}

TEST(UIState, ConnectedFollowsTheStatusLines) {
  struct Case {
    bool before;
    const char* line;
    bool after;
  } cases[] = {
      {false, "连接成功：已建立隧道", true},
      {false, "连接成功，但之前失败过", true},  // the prefix test comes first
      {true, "连接中断，2s 后重试", false},
      {true, "刷新失败", false},
      {true, "这是临时连接；关闭本程序即断开。", false},
      {false, "已经连接成功", false},  // not at the start: no change
      {true, "已经连接成功", true},
      {true, "正在连接 Halvane…", true},
      {false, "正在连接 Halvane…", false},
      {false, " 连接成功", false},  // a byte-wise prefix: no trimming
  };
  for (const auto& c : cases) EXPECT_EQ(connectedAfterLine(c.before, c.line), c.after) << c.line;
}

TEST(UIState, NotifyReplacesStatusClearsErrorAndLogs) {
  connectorUIState s("/nonexistent", "https://x");
  s.errorText = "old";
  s.notify("任意一行");
  EXPECT_EQ(s.status, "任意一行");
  EXPECT_EQ(s.errorText, "");
  EXPECT_FALSE(s.connected);
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_TRUE(s.logs[0].ends_with("  任意一行"));
}

TEST(UIState, PublicStateUnpairedHasOnlyTheEightKeys) {
  connectorUIState s("/nonexistent", "https://x");
  auto j = s.publicState();
  EXPECT_EQ(j.dump(), R"({"busy":false,"connected":false,"error":"","logs":null,"paired":false,)"
                      R"("running":false,"status":"等待连接","workspace":null})");
}

TEST(UIState, PublicStatePairedAndWithRelay) {
  connectorUIState s("/nonexistent", "https://x");
  runtimeConfig cfg;
  cfg.State.DeviceName = "工作站";
  cfg.Persistent = true;
  s.cfg = std::make_shared<const runtimeConfig>(cfg);
  s.workspace = std::make_shared<const pairedWorkspace>(pairedWorkspace{"w1", "项目", "/srv/p"});
  auto j = s.publicState();
  EXPECT_EQ(j["paired"], true);
  EXPECT_EQ(j["deviceName"], "工作站");
  EXPECT_EQ(j["persistent"], true);
  EXPECT_FALSE(j.contains("relay"));
  EXPECT_EQ(j["workspace"].dump(), R"({"id":"w1","name":"项目","path":"/srv/p"})");

  cfg.State.Relay = relayConfig{"192.168.1.20", 32146, 32147, "SECRETCODE", ""};
  s.cfg = std::make_shared<const runtimeConfig>(cfg);
  j = s.publicState();
  // Host and name only: the gateway's code and ports never reach the page.
  EXPECT_EQ(j["relay"].dump(), R"({"host":"192.168.1.20","name":""})");
  EXPECT_EQ(j.dump().find("SECRETCODE"), std::string::npos);
  EXPECT_EQ(j.dump().find("32146"), std::string::npos);
}

}  // namespace
}  // namespace halvane
