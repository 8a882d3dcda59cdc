// The Debian package that scripts/package.sh makes, unpacked into a scratch root: what it
// installs and declares, its desktop entry and manual page through their validators, lintian,
// and the unpacked executable doing its work, the login agent's copy included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "autostart/agent_text.h"
#include "connector_sandbox.h"
#include "entry/options.h"

namespace halvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandResult run(std::vector<std::string> argv, EnvOverrides env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ProcessSpec launch;
  launch.argv = std::move(argv);
  launch.env = std::move(env);
  launch.name = fs::path(launch.argv.front()).filename().string();
  return runCommand(std::move(launch), timeout);
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The package, built once for all cases (an unchanged tree rebuilds nothing), and unpacked.
struct Package {
  std::string deb;
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::string root() const { return dir->file("root"); }
  std::string file(const std::string& path) const { return root() + path; }
  std::string exe() const { return file("/usr/bin/halvane-connector"); }
};

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    package_ = new Package;
    CommandResult built =
        run({"bash", HALVANE_SOURCE_DIR "/scripts/package.sh"}, {}, std::chrono::minutes(25));
    if (built.status != 0) {
      problem_ = "scripts/package.sh failed:\n" + built.out + built.err;
      return;
    }
    package_->deb = lastLine(built.out);
    CommandResult unpacked = run({"dpkg-deb", "-x", package_->deb, package_->root()});
    if (unpacked.status != 0) problem_ = "dpkg-deb -x " + package_->deb + ": " + unpacked.err;
  }
  static void TearDownTestSuite() {
    delete package_;
    package_ = nullptr;
  }
  void SetUp() override {
    if (!problem_.empty()) GTEST_FAIL() << problem_;
  }

  static std::string field(const std::string& name) {
    CommandResult r = run({"dpkg-deb", "--field", package_->deb, name});
    return lastLine(r.out);
  }

  static inline Package* package_ = nullptr;
  static inline std::string problem_;
};

TEST_F(PackageTest, InstallsTheExecutableLauncherIconManualAndCopyright) {
  const Package& p = *package_;
  EXPECT_EQ(fs::path(p.deb).filename(), "halvane-connector_" HALVANE_VERSION "-1_amd64.deb");
  struct stat st {};
  ASSERT_EQ(::stat(p.exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char* path :
       {"/usr/share/applications/halvane-connector.desktop", "/usr/share/man/man1/halvane-connector.1.gz",
        "/usr/share/doc/halvane-connector/copyright", "/usr/share/doc/halvane-connector/changelog.Debian.gz",
        "/usr/share/icons/hicolor/scalable/apps/halvane-connector.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(p.file(path))) << path;
  }
  // Each picture is the size its folder names.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    const std::string png = p.file("/usr/share/icons/hicolor/" + dir + "/apps/halvane-connector.png");
    // The width and height of a PNG: big-endian words at offsets 16 and 20 (the IHDR chunk).
    const std::string bytes = readFile(png);
    ASSERT_GE(bytes.size(), 24u) << png;
    auto word = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    EXPECT_EQ(bytes.substr(1, 3), "PNG") << png;
    EXPECT_EQ(word(16), static_cast<uint32_t>(size)) << png;
    EXPECT_EQ(word(20), static_cast<uint32_t>(size)) << png;
  }
  // The copyright file names what is linked in, each with its licence.
  const std::string copyright = readFile(p.file("/usr/share/doc/halvane-connector/copyright"));
  for (const char* licence : {"License: LGPL-2.1+~OpenSSL", "License: curl", "License: Apache-2.0",
                              "License: BSL-1.0", "License: Expat", "License: GPL-3+ with GCC-exception"}) {
    EXPECT_NE(copyright.find(licence), std::string::npos) << licence;
  }
}

TEST_F(PackageTest, DeclaresWhatTheExecutableLoadsAndRecommendsTheWindowsHelpers) {
  // The C library and zlib, as dpkg-shlibdeps read them off the executable; nothing else.
  const std::string depends = field("Depends");
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_NE(depends.find("zlib1g (>= "), std::string::npos) << depends;
  EXPECT_EQ(depends.find("libssl"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("libcurl"), std::string::npos) << depends;
  const std::string recommends = field("Recommends");
  EXPECT_EQ(recommends.rfind("chromium | ", 0), 0u) << recommends;
  EXPECT_NE(recommends.find("zenity"), std::string::npos) << recommends;
}

TEST_F(PackageTest, LintianFindsNoError) {
  CommandResult r = run({"lintian", "--fail-on", "error", package_->deb}, {}, std::chrono::minutes(3));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
}

TEST_F(PackageTest, DesktopEntryIsValidAndOpensTheWindow) {
  const std::string entry = package_->file("/usr/share/applications/halvane-connector.desktop");
  CommandResult r = run({"desktop-file-validate", entry});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // Started without a code the connector tries its window first.
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("\nExec=halvane-connector\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=halvane-connector\n"), std::string::npos) << text;
}

TEST_F(PackageTest, ManualPageFormatsWithoutWarningsAndCoversEveryOption) {
  const std::string page = package_->file("/usr/share/man/man1/halvane-connector.1.gz");
  const EnvOverrides utf8 = {
      {"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", std::nullopt}};
  // As lintian formats manual pages.
  CommandResult check = run({"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page}, utf8);
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.err, "");
  CommandResult text = run({"man", "-l", page}, utf8);
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* section :
       {"SYNOPSIS", "OPTIONS", "SHARED COMPUTERS", "FILES", "ENVIRONMENT", "EXIT STATUS"}) {
    EXPECT_NE(text.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
  EXPECT_NE(text.out.find("Halvane Connector " HALVANE_VERSION), std::string::npos);
  // Every option that the packaged executable lists, with its usage text.
  CommandResult help = run({package_->exe(), "-h"});
  EXPECT_EQ(help.status, 0);
  // How to give a code on a shared computer, in both.
  EXPECT_NE(help.err.find(codePromptAdvice()), std::string::npos) << help.err;
  EXPECT_NE(text.out.find("标准输入"), std::string::npos);
  for (const auto& option : optionList()) {
    EXPECT_NE(help.err.find("  -" + option.name + (option.takesValue ? " string\n" : "\n")),
              std::string::npos)
        << option.name;
    EXPECT_NE(text.out.find("--" + option.name), std::string::npos) << option.name;
    EXPECT_NE(text.out.find(option.usage), std::string::npos) << option.name;
  }
}

TEST_F(PackageTest, VersionLine) {
  CommandResult r = run({package_->exe(), "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Halvane Connector " HALVANE_VERSION " (linux/amd64)\n");
}

// The unpacked executable pairs persistently and connects; run from the scratch root, it is not
// where the package puts it, so its login agent starts a copy of it, which connects in the
// background just the same. Laid over /usr/bin in a mount namespace, it is where the package
// puts it, and its agent starts it in place.
class InstalledConnectorTest : public PackageTest {
 protected:
  TempDir root_;
  ServiceSim sim_;
  std::string dir_ = root_.file("cfg");

  EnvOverrides env() const {
    EnvOverrides e = sim_.env();
    e["HOME"] = root_.file("home");
    e["XDG_CONFIG_HOME"] = root_.file("xdg");
    return e;
  }
  ProcessSpec connector(const std::string& exe, std::vector<std::string> args,
                        const std::string& name) const {
    ProcessSpec launch;
    launch.argv = {exe};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env();
    launch.name = name;
    return launch;
  }
  // launch with the unpacked /usr/bin laid over the system's in a mount namespace of its own: the
  // executable is at the package's path, as after an installation, and nothing of the system
  // changes. unshare and the shell exec in turn, so the process id is the program's.
  ProcessSpec asInstalled(ProcessSpec launch) const {
    std::vector<std::string> argv = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount -t overlay halvane-package -o \"lowerdir=$0/usr/bin:/usr/bin\" /usr/bin && exec \"$@\"",
        package_->root()};
    argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
    launch.argv = std::move(argv);
    return launch;
  }
  void expectReachable() {
    auto devices = sim_.devices();
    ASSERT_EQ(devices.size(), 1u);
    CommandResult r = sim_.sshCommand(devices[0], "echo through the tunnel");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "through the tunnel\n");
  }
  // What the login agent starts: it connects, names itself in the pid file, carries a command,
  // and ends with status 0 at SIGTERM.
  void expectBackgroundConnectsAndStops(TestProcess& background) {
    const std::string log = dir_ + "/connector.log";
    ASSERT_TRUE(eventually(
        [&] { return readFile(log).find("连接成功") != std::string::npos || !background.running(); }, 60s))
        << readFile(log);
    ASSERT_TRUE(background.running()) << readFile(log) << background.stderrText();
    EXPECT_EQ(readFile(dir_ + "/connector.pid"), std::to_string(background.pid()));
    expectReachable();
    background.sendSignal(SIGTERM);
    EXPECT_EQ(background.waitFor(15s), 0);
  }
};

TEST_F(InstalledConnectorTest, PairsConnectsAndItsLoginAgentStartsACopyOfIt) {
  fs::create_directories(root_.file("home"));
  {
    TestProcess run(
        connector(package_->exe(),
                  {"--api", sim_.apiUrl(), "--code", sim_.issueCode(), "--persistent", "--config-dir", dir_},
                  "installed"));
    ASSERT_TRUE(run.waitForOutput("连接成功", 60s)) << run.stdoutText() << run.stderrText();
    expectReachable();
    run.sendSignal(SIGINT);
    EXPECT_EQ(run.waitFor(15s), 0);
  }
  // The agent runs a byte-for-byte copy of the executable from the configuration directory: a
  // connector started from anywhere but the package's path keeps its own program.
  const AgentPlan plan = agentPlanFor(dir_, false);
  const std::string unit = readFile(root_.file("xdg/systemd/user/") + plan.unitName);
  EXPECT_EQ(unit, systemdUnitText(plan));
  EXPECT_EQ(plan.copyPath, dir_ + "/Halvane-Connector");
  ASSERT_TRUE(fs::exists(plan.copyPath));
  EXPECT_EQ(readFile(plan.copyPath), readFile(package_->exe()));

  std::vector<std::string> args = plan.arguments;
  TestProcess background(connector(plan.copyPath, args, "background"));
  expectBackgroundConnectsAndStops(background);
  EXPECT_FALSE(fs::exists(dir_ + "/connector.pid"));
}

TEST_F(InstalledConnectorTest, AtThePackagesPathItsLoginAgentStartsThePackageAndNoCopy) {
  fs::create_directories(root_.file("home"));
  fs::create_directories(root_.file("run"));
  fs::permissions(root_.file("run"), fs::perms::owner_all);
  // The copy that a run before the package left.
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  const AgentPlan plan = agentPlanFor(dir_, false, AgentProgram::kPackaged);
  std::ofstream(plan.copyPath) << "an older connector";
  fs::permissions(plan.copyPath, fs::perms::owner_all);
  const std::string packaged = "/usr/bin/halvane-connector";
  {
    TestProcess run(asInstalled(connector(
        packaged, {"--api", sim_.apiUrl(), "--code", sim_.issueCode(), "--persistent", "--config-dir", dir_},
        "installed")));
    ASSERT_TRUE(run.waitForOutput("连接成功", 60s)) << run.stdoutText() << run.stderrText();
    expectReachable();
    run.sendSignal(SIGINT);
    EXPECT_EQ(run.waitFor(15s), 0) << run.stderrText();
  }
  // The unit starts the package's executable, which an upgrade replaces; the copy is gone.
  const std::string unit = readFile(root_.file("xdg/systemd/user/") + plan.unitName);
  EXPECT_EQ(unit, systemdUnitText(plan));
  EXPECT_NE(unit.find("\nExecStart=\"/usr/bin/halvane-connector\" \"--background\""), std::string::npos)
      << unit;
  EXPECT_FALSE(fs::exists(plan.copyPath));

  // systemd reads the unit's conditions as the user manager would at login: met while the
  // package is installed, not once it is removed, so the unit is skipped rather than failing.
  EnvOverrides e = env();
  e["XDG_RUNTIME_DIR"] = root_.file("run");
  ProcessSpec condition;
  condition.argv = {"systemd-analyze", "--user", "condition", "--unit=" + plan.unitName};
  condition.env = e;
  condition.name = "condition";
  CommandResult installed = runCommand(asInstalled(condition), 30s);
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  if (!fs::exists(packaged)) {
    CommandResult removed = runCommand(condition, 30s);
    EXPECT_NE(removed.status, 0) << removed.out << removed.err;
    EXPECT_NE((removed.out + removed.err).find("ConditionFileIsExecutable=/usr/bin/halvane-connector failed"),
              std::string::npos)
        << removed.out << removed.err;
  }

  // What the unit starts connects in the background.
  TestProcess background(asInstalled(connector(packaged, plan.arguments, "background")));
  expectBackgroundConnectsAndStops(background);
  EXPECT_FALSE(fs::exists(plan.copyPath));
}

}  // namespace
}  // namespace halvane::test
