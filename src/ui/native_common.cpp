// The system-independent parts of the app window and the folder dialog.
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/paths.h"
#include "core/run_context.h"
#include "core/text.h"
#include "platform/process.h"
#include "ui/constants.h"
#include "ui/native_window.h"

namespace halvane {
namespace {

Status exitStatus(const std::string& program, const ProcessExit& exit) {
  if (!exit.known) return {};  // reaped elsewhere: nothing says it failed
  if (exit.exited && exit.code == 0) return {};
  if (exit.exited) return Error(format("%s: exit status %d", program, exit.code));
  return Error(format("%s: signal %d", program, exit.code));
}

}  // namespace

std::vector<std::string> appWindowArguments(const std::string& url, const std::string& profileDir) {
  return {"--app=" + url, "--user-data-dir=" + profileDir, "--no-first-run", "--disable-sync",
          "--window-size=820,780"};
}

std::string windowForwardingPage(const std::string& pageURL) {
  std::string attribute;
  for (char c : pageURL) {
    switch (c) {
      case '&':
        attribute += "&amp;";
        break;
      case '"':
        attribute += "&quot;";
        break;
      case '<':
        attribute += "&lt;";
        break;
      case '>':
        attribute += "&gt;";
        break;
      default:
        attribute += c;
    }
  }
  // replace() keeps this file out of the window's history, so going back never lands on it
  // once it is gone; the refresh is for a browser that runs no script.
  return "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         attribute + "\">\n<script>location.replace(" + halvane::json::encode(nlohmann::json(pageURL), -1) +
         ");</script>\n";
}

std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

Result<std::string> writeWindowFile(const std::string& pageURL, const std::string& configDir) {
  const std::string profile = joinPath(configDir, kUIProfileDirName);
  if (auto made = makeDirs(profile, kUIProfileDirMode); !made) return made.error();
  const std::string path = joinPath(profile, kUIWindowFileName);
  // Written beside and renamed into place: the name is fixed, and whatever stood there (a
  // file of a run that died, a link) is replaced, never written through.
  if (auto st = replaceFile(path, windowForwardingPage(pageURL), kUIWindowFileMode); !st) return st.error();
  return path;
}

Error noFolderChosenError() {
  return Error("没有选择文件夹");
}

Result<std::string> folderFromDialogOutput(std::string_view output) {
  std::string_view path = trimSpace(output);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return noFolderChosenError();
  return std::string(path);
}

std::string appleScriptChooseFolder(std::string_view initial) {
  std::string script = "POSIX path of (choose folder with prompt \"";
  script += kUIFolderPrompt;
  script += "\"";
  if (!isBlank(initial)) {
    // The folder goes in as an AppleScript string literal: a quote or backslash in its name
    // must not end the literal and turn the rest of the name into script.
    script += " default location (POSIX file \"";
    for (char c : initial) {
      if (c == '\\' || c == '"') script += '\\';
      script += c;
    }
    script += "\")";
  }
  script += ")";
  return script;
}

Result<std::string> runDialogProgram(const std::vector<std::string>& argv) {
  auto child = spawnProcess(argv);
  if (!child) return child.error();
  child->stdinPipe.reset();
  std::string out;
  UniqueFd outPipe = std::move(child->stdoutPipe);
  UniqueFd errPipe = std::move(child->stderrPipe);
  // Both outputs are read to their end: a dialog that fills an unread pipe with warnings
  // would otherwise block and never close.
  while (outPipe || errPipe) {
    pollfd fds[2] = {{outPipe.get(), POLLIN, 0}, {errPipe.get(), POLLIN, 0}};
    waitFor(fds, kNoDeadline, nullptr);  // the dialog's end is the event: no stop, no limit
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& pipe = i == 0 ? outPipe : errPipe;
      auto n = ::read(pipe.get(), buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        pipe.reset();
        continue;
      }
      if (i == 0 && out.size() < kUIFolderOutputLimitBytes) out.append(buf, static_cast<size_t>(n));
    }
  }
  if (auto st = exitStatus(argv[0], waitForExit(*child)); !st) return st.error();
  if (out.size() >= kUIFolderOutputLimitBytes) return Error(argv[0] + ": output too long");
  return out;
}

Status runAndWait(const std::vector<std::string>& argv) {
  auto child = spawnProcess(argv, SpawnOptions{.pipes = false});
  if (!child) return child.error();
  return exitStatus(argv[0], waitForExit(*child));
}

}  // namespace halvane
