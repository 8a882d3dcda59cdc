#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace halvane {

// The activity log keeps the newest lines only; the page polls it once a second.
inline constexpr std::size_t kUILogLimitLines = 100;

// A request record's JSON must end within this many bytes of the body; nothing beyond them is
// read, so a large body costs no more memory than this.
inline constexpr std::size_t kUIRequestBodyLimitBytes = 65536;
// A request's header must arrive within this time (also the wait for the next request on an
// idle connection). The handlers have no time limit: pairing and the folder dialog take as
// long as they take.
inline constexpr std::chrono::seconds kUIHeaderReadTimeout{5};
// A request's body (what the route reads of it) must arrive within this time of its header:
// a connection that announces a body and sends none would otherwise hold its slot for good.
inline constexpr std::chrono::seconds kUIBodyReadTimeout{5};
// Request headers larger than this are refused. Chromium sends every cookie of 127.0.0.1,
// whatever port set it, so the limit leaves room for those.
inline constexpr std::size_t kUIHeaderLimitBytes = 64 * 1024;
// Connections served at once. Each holds a thread while its request runs; beyond this a new
// connection is closed at once, so a flood from another local program cannot exhaust threads.
inline constexpr std::size_t kUIMaxConnections = 64;
// Writing a reply: a local program that never reads it must not hold one of those for good.
inline constexpr std::chrono::seconds kUIWriteTimeout{30};
// After the last reply on a connection, what the client still sends (an unread body) is read
// and dropped for this long and up to this much, so that it reads the reply, not a reset.
inline constexpr std::chrono::milliseconds kUILingerTime{1000};
inline constexpr std::size_t kUILingerLimitBytes = 256 * 1024;

// The secret part of every URL of the UI: this many random bytes, hex-encoded.
inline constexpr std::size_t kUIBasePathRandomBytes = 24;

// Discovery of a phone gateway gives up after this long.
inline constexpr std::chrono::seconds kUIDiscoveryTimeout{4};

// A folder dialog's printed path longer than this is not a path the user chose.
inline constexpr std::size_t kUIFolderOutputLimitBytes = 64 * 1024;

}  // namespace halvane

namespace halvane {

// The browser's own profile for the app window, inside the configuration directory, kept
// between runs; with a profile of its own the browser runs as a separate process that ends
// when the window closes.
inline constexpr const char* kUIProfileDirName = "ui-profile";
inline constexpr mode_t kUIProfileDirMode = 0700;
// The file, inside the profile directory and readable by this user only, that the window is
// started with and that forwards it to the page: the page's address carries the secret, and a
// browser's arguments are open to every account in a process listing. Removed once the page
// has been asked for, and at the UI's end.
inline constexpr const char* kUIWindowFileName = "open-window.html";
inline constexpr mode_t kUIWindowFileMode = 0600;
// The single-instance lock of the UI, inside the configuration directory; never removed.
inline constexpr const char* kUILockFileName = "ui.lock";
inline constexpr mode_t kUILockFileMode = 0600;

// An explicit browser for the app window, tried before the ones on PATH.
inline constexpr const char* kUIBrowserEnv = "HALVANE_BROWSER";
// Chromium-family browsers that take --app, in order of preference.
inline constexpr const char* kUILinuxBrowsers[] = {"google-chrome",  "google-chrome-stable",
                                                   "chromium",       "chromium-browser",
                                                   "microsoft-edge", "brave-browser"};

inline constexpr const char* kUIFolderPrompt = "选择要添加到 Halvane 的项目文件夹";

}  // namespace halvane
