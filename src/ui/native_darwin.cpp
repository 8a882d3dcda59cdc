// The app window and the folder dialog on macOS: Chrome or Edge in app mode, else Safari;
// the folder dialog through osascript.
#ifdef __APPLE__

#include <sys/stat.h>

#include "core/files.h"
#include "core/paths.h"
#include "platform/os.h"
#include "ui/constants.h"
#include "ui/native_window.h"

namespace halvane {
namespace {

bool isNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string findBrowser() {
  std::vector<std::string> candidates = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                         "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"};
  if (auto home = homeDir()) {
    candidates.push_back(joinPath(*home, "Applications/Google Chrome.app/Contents/MacOS/Google Chrome"));
  }
  for (auto& path : candidates) {
    if (isNonDirectory(path)) return path;
  }
  return {};
}

}  // namespace

bool nativeWindowAvailable() {
  return true;  // Safari is always there
}

Status launchNativeWindow(const std::string& url, const std::string& configDir) {
  const std::string profile = joinPath(configDir, kUIProfileDirName);
  (void)makeDirs(profile, kUIProfileDirMode);
  std::string browser = findBrowser();
  if (browser.empty()) {
    // -W returns only when Safari quits, so the UI lasts until then.
    return runAndWait({"/usr/bin/open", "-W", "-a", "Safari", url});
  }
  std::vector<std::string> argv{browser};
  for (auto& arg : appWindowArguments(url, profile)) argv.push_back(std::move(arg));
  return runAndWait(argv);
}

Result<std::string> chooseNativeFolder(const std::string& initial) {
  auto out = runDialogProgram({"/usr/bin/osascript", "-e", appleScriptChooseFolder(initial)});
  if (!out) return noFolderChosenError();
  return folderFromDialogOutput(*out);
}

}  // namespace halvane

#endif  // __APPLE__
