// The app window and the folder dialog on Linux: a Chromium-family browser in app mode, and
// zenity or kdialog.
#ifdef __linux__

#include <sys/stat.h>

#include <cstdlib>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/os.h"
#include "ui/constants.h"
#include "ui/native_window.h"

namespace halvane {
namespace {

bool isNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The explicit choice first, then the known names on PATH.
std::string findBrowser() {
  if (std::string chosen = environmentValue(kUIBrowserEnv); !chosen.empty()) {
    std::string path = chosen.find('/') == std::string::npos ? findInPath(chosen) : chosen;
    if (!path.empty() && isNonDirectory(path)) return path;
  }
  for (const char* name : kUILinuxBrowsers) {
    if (auto path = findInPath(name); !path.empty()) return path;
  }
  return {};
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!environmentValue(name).empty()) return true;
  }
  return false;
}

}  // namespace

bool nativeWindowAvailable() {
  return hasDisplay() && !findBrowser().empty();
}

Status launchNativeWindow(const std::string& url, const std::string& configDir) {
  const std::string profile = joinPath(configDir, kUIProfileDirName);
  (void)makeDirs(profile, kUIProfileDirMode);  // the browser reports a profile it cannot use
  std::string browser = findBrowser();
  if (browser.empty()) return Error("no Chromium-family browser found");
  std::vector<std::string> argv{browser};
  for (auto& arg : appWindowArguments(url, profile)) argv.push_back(std::move(arg));
  return runAndWait(argv);
}

Result<std::string> chooseNativeFolder(const std::string& initial) {
  std::vector<std::string> argv;
  if (auto zenity = findInPath("zenity"); !zenity.empty()) {
    argv = {zenity, "--file-selection", "--directory", std::string("--title=") + kUIFolderPrompt};
    // zenity opens the folder that a name ending in "/" names. The folder is the value inside
    // one "--filename=" argument, so a folder that reads like an option stays a value.
    if (!isBlank(initial)) argv.push_back("--filename=" + std::string(trimSpace(initial)) + "/");
  } else if (auto kdialog = findInPath("kdialog"); !kdialog.empty()) {
    argv = {kdialog, "--title", kUIFolderPrompt, "--getexistingdirectory"};
    // The folder is a positional argument: after "--", one that starts with "-" is not read
    // as an option.
    if (!isBlank(initial)) {
      argv.push_back("--");
      argv.push_back(std::string(trimSpace(initial)));
    }
  } else {
    return noFolderChosenError();
  }
  auto out = runDialogProgram(argv);
  if (!out) return noFolderChosenError();
  return folderFromDialogOutput(*out);
}

}  // namespace halvane

#endif  // __linux__
