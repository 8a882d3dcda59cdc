// The texts of the app window and the folder dialogs, the hand-over's arguments and the UI's
// single-instance lock.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "autostart/process_identity.h"
#include "executor_test_support.h"
#include "test_process.h"
#include "ui/native_ui.h"
#include "ui/native_window.h"
#include "ui/web_ui.h"

namespace halvane {
namespace {

TEST(UINative, AppWindowArgumentsAreExactlyTheFive) {
  EXPECT_EQ(appWindowArguments("http://127.0.0.1:5/abc/", "/cfg/ui-profile"),
            (std::vector<std::string>{"--app=http://127.0.0.1:5/abc/", "--user-data-dir=/cfg/ui-profile",
                                      "--no-first-run", "--disable-sync", "--window-size=820,780"}));
}

TEST(UINative, DialogOutputTable) {
  struct Case {
    const char* out;
    const char* path;  // nullptr: no folder chosen
  } cases[] = {
      {"/home/u/项目\n", "/home/u/项目"},
      {"  /home/u/p/  \n", "/home/u/p"},
      {"/home/u/p//", "/home/u/p/"},  // one slash only
      {"/\n", nullptr},               // the root is no choice
      {"", nullptr},
      {" \n\t", nullptr},
  };
  for (const auto& c : cases) {
    auto r = folderFromDialogOutput(c.out);
    if (!c.path) {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().message(), "没有选择文件夹");
    } else {
      ASSERT_TRUE(r) << c.out;
      EXPECT_EQ(*r, c.path);
    }
  }
}

TEST(UINative, AppleScriptKeepsTheFolderInsideItsLiteral) {
  EXPECT_EQ(appleScriptChooseFolder("  "),
            "POSIX path of (choose folder with prompt \"选择要添加到 Halvane 的项目文件夹\")");
  EXPECT_EQ(appleScriptChooseFolder(R"(/Users/a "b"\c)"),
            "POSIX path of (choose folder with prompt \"选择要添加到 Halvane 的项目文件夹\" default location "
            R"((POSIX file "/Users/a \"b\"\\c")))");
}

class UINativeDirs : public ::testing::Test {
 protected:
  test::TempDir root_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", root_.file("xdg")};
};

TEST_F(UINativeDirs, HandOverNamesOnlyAnotherDirectory) {
  EXPECT_EQ(backgroundHandOverArguments(root_.file("xdg/Halvane Connector")),
            (std::vector<std::string>{"--background"}));
  EXPECT_EQ(backgroundHandOverArguments(root_.file("other/../cfg")),
            (std::vector<std::string>{"--background", "--config-dir", root_.file("cfg")}));
  // A relative directory is made absolute: the background process may start elsewhere.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root_.path());
  auto args = backgroundHandOverArguments("rel");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(args, (std::vector<std::string>{"--background", "--config-dir", root_.file("rel")}));
}

TEST_F(UINativeDirs, LockIsExclusivePerDirectoryAndFreedWithItsFile) {
  const std::string a = root_.file("a/nested"), b = root_.file("b");
  NativeUILock first = acquireNativeUILock(a);
  ASSERT_TRUE(first.proceed);
  ASSERT_TRUE(first.file);
  struct stat st {};
  ASSERT_EQ(::stat((a + "/ui.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  NativeUILock second = acquireNativeUILock(a);
  EXPECT_FALSE(second.proceed);
  EXPECT_FALSE(second.file);
  NativeUILock other = acquireNativeUILock(b);
  EXPECT_TRUE(other.proceed);
  EXPECT_TRUE(other.file);

  first.file.reset();  // as when the holder dies
  NativeUILock third = acquireNativeUILock(a);
  EXPECT_TRUE(third.proceed);
  EXPECT_TRUE(third.file);
  EXPECT_EQ(::stat((a + "/ui.lock").c_str(), &st), 0);  // never removed
}

TEST_F(UINativeDirs, LockThatCannotBeMadeStillProceeds) {
  const std::string blocked = root_.file("file");
  test::runCommand({.argv = {"touch", blocked}});
  NativeUILock lock = acquireNativeUILock(blocked + "/sub");  // a parent that is a file
  EXPECT_TRUE(lock.proceed);
  EXPECT_FALSE(lock.file);
}

// The page's address never stands in the browser's command line: the window gets a file of
// this user's that forwards it there.
TEST_F(UINativeDirs, WindowFileIsThisUsersAloneAndForwardsToThePage) {
  const std::string config = root_.file("my config");
  const std::string url = "http://127.0.0.1:5/abc/";
  const std::string file = config + "/ui-profile/open-window.html";
  // Whatever stood at the name, a link to another file among it, is replaced, not written through.
  std::filesystem::create_directories(config + "/ui-profile");
  std::ofstream(root_.file("victim")) << "mine";
  std::filesystem::create_symlink(root_.file("victim"), file);
  auto written = writeWindowFile(url, config);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, file);
  EXPECT_EQ(test::readFile(root_.file("victim")), "mine");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::readFile(file), windowForwardingPage(url));
  EXPECT_NE(windowForwardingPage(url).find("location.replace(\"http://127.0.0.1:5/abc/\")"),
            std::string::npos);
  EXPECT_NE(windowForwardingPage(url).find("content=\"0;url=http://127.0.0.1:5/abc/\""), std::string::npos);
  // A fresh profile directory is this user's alone.
  const std::string fresh = root_.file("fresh");
  ASSERT_TRUE(writeWindowFile(url, fresh));
  ASSERT_EQ(::stat((fresh + "/ui-profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No character of an address ends the attribute or the script it stands in.
  const std::string page = windowForwardingPage("http://x/\"></script><b>&");
  EXPECT_EQ(page.find("\"></script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
}

TEST(UINative, FileURLEncodesEverythingButPlainCharacters) {
  EXPECT_EQ(fileURL("/home/u/.config/Halvane Connector/ui-profile/open-window.html"),
            "file:///home/u/.config/Halvane%20Connector/ui-profile/open-window.html");
  EXPECT_EQ(fileURL("/a#b?c%d/项"), "file:///a%23b%3Fc%25d/%E9%A1%B9");
}

TEST(UINative, BasePathIsFreshLowerHex) {
  std::string a = newUIBasePath(), b = newUIBasePath();
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(a.front(), '/');
  EXPECT_EQ(a.back(), '/');
  EXPECT_EQ(a.substr(1, 48).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(UINative, ThisVeryProgramIsAConnectorUnderAnyName) {
  auto own = inspectProcess(::getpid());
  ASSERT_TRUE(own);
  ProcessView renamed = *own;
  renamed.executable = "/opt/tools/some-other-name";
  EXPECT_TRUE(isConnectorProgram(renamed));
  renamed.executableFile.reset();
  EXPECT_FALSE(isConnectorProgram(renamed));
  ProcessView stranger;
  stranger.executable = "/bin/sh";
  stranger.executableFile = FileIdentity{1, 2};
  EXPECT_FALSE(isConnectorProgram(stranger));
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

// Dialog programs on a PATH of their own: each records its arguments and prints what the
// test wants, ending with the status it wants.
class UIFolderDialog : public ::testing::Test {
 protected:
  void install(const std::string& name, const std::string& output, int status) {
    const std::string path = bin_.file(name);
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << bin_.file("args") << "\"\nprintf '%s' '"
                        << output << "'\necho 'Gtk-WARNING: noise' >&2\nexit " << status << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string args() const { return test::readFile(bin_.file("args")); }

  test::TempDir bin_;
  test::ScopedEnv path_{"PATH", bin_.path()};
};

TEST_F(UIFolderDialog, ZenityFirstThenKdialogThenNone) {
  auto r = chooseNativeFolder("/start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "没有选择文件夹");

  install("kdialog", "/home/u/项目 a/\n", 0);
  r = chooseNativeFolder(" /start dir ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/home/u/项目 a");
  EXPECT_EQ(args(), "--title\n选择要添加到 Halvane 的项目文件夹\n--getexistingdirectory\n--\n/start dir\n");

  install("zenity", "/srv/p\n", 0);
  r = chooseNativeFolder("/start dir");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/srv/p");
  EXPECT_EQ(
      args(),
      "--file-selection\n--directory\n--title=选择要添加到 Halvane 的项目文件夹\n--filename=/start dir/\n");
  r = chooseNativeFolder("  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(args(), "--file-selection\n--directory\n--title=选择要添加到 Halvane 的项目文件夹\n");
}

// The initial folder comes from the page: whatever it reads like, it reaches the dialog as a
// folder, never as one of its options.
TEST_F(UIFolderDialog, AnInitialFolderIsNeverAnOption) {
  for (const std::string initial : {"--help", "-x", "--getexistingdirectory", "--filename=/etc"}) {
    SCOPED_TRACE(initial);
    install("kdialog", "/srv/p\n", 0);
    ASSERT_TRUE(chooseNativeFolder(initial));
    EXPECT_EQ(args(),
              "--title\n选择要添加到 Halvane 的项目文件夹\n--getexistingdirectory\n--\n" + initial + "\n");
    // zenity takes it as the value inside one "--filename=" argument.
    install("zenity", "/srv/p\n", 0);
    ASSERT_TRUE(chooseNativeFolder(initial));
    EXPECT_EQ(args(),
              "--file-selection\n--directory\n--title=选择要添加到 Halvane 的项目文件夹\n--filename=" +
                  initial + "/\n");
    std::filesystem::remove(bin_.file("zenity"));
  }
}

TEST_F(UIFolderDialog, CancelAndRootAreNoChoice) {
  struct Case {
    const char* output;
    int status;
  } cases[] = {{"", 1}, {"/srv/p\n", 1}, {"/\n", 0}, {"", 0}};
  for (const auto& c : cases) {
    install("zenity", c.output, c.status);
    auto r = chooseNativeFolder("");
    ASSERT_FALSE(r) << c.output << c.status;
    EXPECT_EQ(r.error().message(), "没有选择文件夹");
  }
}

}  // namespace
}  // namespace halvane
