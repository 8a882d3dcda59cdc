#pragma once

// What the UI needs of the desktop: an app window showing the page, and a folder dialog.
// One implementation per system (native_linux.cpp, native_darwin.cpp); the texts they build
// are pure functions below, compiled everywhere so that they are tested everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvane {

// Whether a window can be shown at all. On Linux that takes a display (DISPLAY or
// WAYLAND_DISPLAY) and a Chromium-family browser; a start over SSH on a server has neither
// and goes to the terminal instead. macOS always has Safari.
bool nativeWindowAvailable();

// Shows url in an app window with the browser profile inside configDir, and blocks until the
// browser ends; an error when it cannot be started or ends with a failure. url stands in the
// browser's command line, which every account can read: the UI gives the file:// URL of its
// window file (writeWindowFile), never the page's own address.
Status launchNativeWindow(const std::string& url, const std::string& configDir);

// Writes the window file into the UI profile directory of configDir (made if missing, mode
// 0700): a page, readable by this user only, that forwards the window to pageURL. Its path.
Result<std::string> writeWindowFile(const std::string& pageURL, const std::string& configDir);

// The system folder dialog, opened at initial when that is not blank; blocks until it is
// closed. Cancelling, a failed dialog or no dialog program give the error "没有选择文件夹".
Result<std::string> chooseNativeFolder(const std::string& initial);

// --- Pure pieces ---

// The browser's arguments after its path: the app window, its profile, and its size.
std::vector<std::string> appWindowArguments(const std::string& url, const std::string& profileDir);

// The window file's content: goes on to pageURL at once, without leaving itself in the history.
std::string windowForwardingPage(const std::string& pageURL);

// path (absolute) as a file:// URL, every byte but unreserved ones and "/" percent-encoded.
std::string fileURL(const std::string& path);

// A dialog's printed path: trimmed, one trailing "/" removed; nothing left (the root, or
// nothing printed) is no choice.
Result<std::string> folderFromDialogOutput(std::string_view output);

Error noFolderChosenError();

// The AppleScript of the macOS folder dialog, opened at initial when that is not blank.
std::string appleScriptChooseFolder(std::string_view initial);

// Runs a dialog program (argv[0] absolute) without a shell and returns what it printed on its
// standard output; an error when it cannot be started or ends with a failure status.
Result<std::string> runDialogProgram(const std::vector<std::string>& argv);

// Runs a program (argv[0] absolute) with its streams on /dev/null and waits for its end; an
// error when it cannot be started or ends with a failure.
Status runAndWait(const std::vector<std::string>& argv);

}  // namespace halvane
