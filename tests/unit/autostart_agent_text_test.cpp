// The login agents' exact texts: the launchd property list and the systemd user unit, for
// ordinary and hostile copy paths.
#include <gtest/gtest.h>

#include <string>

#include "autostart/agent_text.h"
#include "autostart/constants.h"

namespace halvane {
namespace {

TEST(AutostartXmlEscape, EscapesEachSpecialCharacterOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it&apos;s"},
      // Replacement text is not looked at again: an entity already in the path stays text.
      {"&amp;", "&amp;amp;"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
      {"中文 目录", "中文 目录"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST(AutostartAgentPlan, DefaultDirectoryKeepsTheConstantNames) {
  AgentPlan plan = agentPlanFor("/home/u/.config/Halvane Connector", true);
  EXPECT_EQ(plan.label, kAgentLabel);
  EXPECT_EQ(plan.unitName, kSystemdUnitName);
  EXPECT_EQ(plan.copyPath, "/home/u/.config/Halvane Connector/Halvane-Connector");
  EXPECT_EQ(plan.arguments, std::vector<std::string>{"--background"});
}

TEST(AutostartAgentPlan, OtherDirectoriesNameTheDirectoryAndGetTheirOwnAgent) {
  AgentPlan a = agentPlanFor("/srv/one", false);
  AgentPlan b = agentPlanFor("/srv/two", false);
  EXPECT_EQ(a.arguments, (std::vector<std::string>{"--background", "--config-dir", "/srv/one"}));
  EXPECT_EQ(a.label, std::string(kAgentLabel) + "." + agentSuffix("/srv/one"));
  EXPECT_EQ(a.unitName, "halvane-connector-" + agentSuffix("/srv/one") + ".service");
  EXPECT_NE(a.label, b.label);
  EXPECT_NE(a.unitName, b.unitName);
  // The name must not change between versions: the next version has to find this agent to
  // remove it. FNV-1a of "/srv/one".
  EXPECT_EQ(agentSuffix("/srv/one"), "be1b0ab923faad90");
  // A trailing separator names the same directory, so the same agent.
  EXPECT_EQ(agentPlanFor("/srv/one/", false).label, a.label);
}

TEST(AutostartAgentPlan, PackagedExecutableIsStartedInPlaceUnderTheSameNames) {
  for (bool isDefault : {true, false}) {
    AgentPlan copy = agentPlanFor("/srv/one", isDefault);
    AgentPlan packaged = agentPlanFor("/srv/one", isDefault, AgentProgram::kPackaged);
    EXPECT_EQ(copy.program, "/srv/one/Halvane-Connector");
    EXPECT_EQ(packaged.program, "/usr/bin/halvane-connector");
    // Same agent, so that a packaged run replaces the agent of an earlier copy, and the copy's
    // path still known, for its removal.
    EXPECT_EQ(packaged.label, copy.label);
    EXPECT_EQ(packaged.unitName, copy.unitName);
    EXPECT_EQ(packaged.copyPath, copy.copyPath);
    EXPECT_EQ(packaged.arguments, copy.arguments);
  }
}

TEST(AutostartPlist, SevenLinesWithTheEscapedCopyPath) {
  struct Case {
    std::string dir;
    bool isDefault;
    std::string label;
    std::string programArguments;
    std::string removedMark;  // the path whose absence keeps the connector running
  } cases[] = {
      {"/Users/ann/Library/Application Support/Halvane Connector", true, kAgentLabel,
       "<string>/Users/ann/Library/Application Support/Halvane Connector/Halvane-Connector</string>"
       "<string>--background</string>",
       "/Users/ann/Library/Application Support/Halvane Connector/device_removed"},
      {"/Users/ann/a&b <c> \"d\" 'e' %f $g \\h", true, kAgentLabel,
       "<string>/Users/ann/a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; %f $g \\h/Halvane-Connector</string>"
       "<string>--background</string>",
       "/Users/ann/a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; %f $g \\h/device_removed"},
      {"/tmp/R&D", false, std::string(kAgentLabel) + "." + agentSuffix("/tmp/R&D"),
       "<string>/tmp/R&amp;D/Halvane-Connector</string><string>--background</string>"
       "<string>--config-dir</string><string>/tmp/R&amp;D</string>",
       "/tmp/R&amp;D/device_removed"},
  };
  for (const auto& c : cases) {
    std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>Label</key><string>" +
        c.label +
        "</string>\n"
        "<key>ProgramArguments</key><array>" +
        c.programArguments +
        "</array>\n"
        // Kept alive unless the device was removed at the service (the connector's status 4
        // cannot tell launchd: it restarts any exit but a status-0 one, or none at all).
        "<key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>PathState</key><dict><key>" +
        c.removedMark +
        "</key><false/></dict></dict>\n"
        "</dict></plist>\n";
    EXPECT_EQ(launchAgentPlist(agentPlanFor(c.dir, c.isDefault)), want) << c.dir;
  }
}

TEST(AutostartSystemdUnit, WholeTextForTheDefaultDirectory) {
  EXPECT_EQ(systemdUnitText(agentPlanFor("/home/u/.config/Halvane Connector", true)),
            "[Unit]\n"
            "Description=Halvane Connector\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/home/u/.config/Halvane Connector/Halvane-Connector\" \"--background\"\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "RestartPreventExitStatus=SIGKILL 4\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(AutostartSystemdUnit, PackagedExecutableIsAConditionOfTheUnit) {
  // Once the package is removed the unit is skipped at login, not failed and restarted.
  const std::string unit = systemdUnitText(agentPlanFor("/srv/one", false, AgentProgram::kPackaged));
  EXPECT_EQ(unit.rfind("[Unit]\n"
                       "Description=Halvane Connector\n"
                       "ConditionFileIsExecutable=/usr/bin/halvane-connector\n"
                       "\n"
                       "[Service]\n",
                       0),
            0u)
      << unit;
  EXPECT_NE(
      unit.find(
          "\nExecStart=\"/usr/bin/halvane-connector\" \"--background\" \"--config-dir\" \"/srv/one\"\n"),
      std::string::npos)
      << unit;
  // The copy goes only with its unit: no condition on it.
  EXPECT_EQ(systemdUnitText(agentPlanFor("/srv/one", false)).find("Condition"), std::string::npos);
  EXPECT_NE(
      launchAgentPlist(agentPlanFor("/srv/one", true, AgentProgram::kPackaged))
          .find("<array><string>/usr/bin/halvane-connector</string><string>--background</string></array>"),
      std::string::npos);
}

TEST(AutostartSystemdUnit, ExecStartKeepsHostilePathsWhole) {
  // Checked against systemd 252's parser: the program path gets specifiers but no variables
  // and must hold no quote, apostrophe, backslash or control character; arguments take
  // everything once escaped.
  struct Case {
    const char* what;
    std::string dir;
    bool isDefault;
    std::string execStart;
  } cases[] = {
      {"blanks and XML characters need nothing but the quotes", "/home/u/my dir/R&D <x>", true,
       "\"/home/u/my dir/R&D <x>/Halvane-Connector\" \"--background\""},
      {"specifier and variable signs in the program path", "/home/u/100% $HOME ${X}", true,
       "\"/home/u/100%% $HOME ${X}/Halvane-Connector\" \"--background\""},
      {"the same signs in an argument", "/home/u/100% $HOME", false,
       "\"/home/u/100%% $HOME/Halvane-Connector\" \"--background\" \"--config-dir\" \"/home/u/100%% "
       "$$HOME\""},
      {"Chinese stays readable", "/home/u/配置", true, "\"/home/u/配置/Halvane-Connector\" \"--background\""},
      {"a double quote goes through the shell", "/home/u/say \"hi\"", true,
       "/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" \"/home/u/say \\\"hi\\\"/Halvane-Connector\" "
       "\"--background\""},
      {"an apostrophe goes through the shell", "/home/u/it's", true,
       "/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" \"/home/u/it's/Halvane-Connector\" \"--background\""},
      {"a backslash goes through the shell, escaped", "/home/u/a\\nb", false,
       "/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" \"/home/u/a\\\\nb/Halvane-Connector\" \"--background\" "
       "\"--config-dir\" \"/home/u/a\\\\nb\""},
      {"a line break cannot break the unit's line", "/home/u/two\nlines\t$x", true,
       "/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" \"/home/u/two\\x0alines\\x09$$x/Halvane-Connector\" "
       "\"--background\""},
      {"bytes that are not UTF-8 are written as escapes", std::string("/home/u/\xff\xc3("), true,
       "\"/home/u/\\xff\\xc3(/Halvane-Connector\" \"--background\""},
  };
  for (const auto& c : cases) {
    std::string unit = systemdUnitText(agentPlanFor(c.dir, c.isDefault));
    EXPECT_NE(unit.find("\nExecStart=" + c.execStart + "\n"), std::string::npos) << c.what << "\n" << unit;
  }
}

}  // namespace
}  // namespace halvane
