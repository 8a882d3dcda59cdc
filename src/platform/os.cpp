/*
 * Answers questions about the process's surroundings: environment, user, host, program search and
 * its own path. Each call asks the system afresh and keeps nothing between calls. Lookups that can
 * fail return an error value, whereas an unset variable or a program not found comes back as an
 * empty string.
 */
#include "platform/os.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace halvane {

std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> homeDir() {
  std::string home = environmentValue("HOME");
  if (!home.empty()) return home;
  return Error("$HOME is not defined");
}

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  auto home = homeDir();
  if (!home) return home.error();
  return *home + "/Library/Application Support";
#else
  // The XDG rules say a relative value is invalid and is to be ignored: taken as it stands it
  // would put the device's keys wherever the process happened to start.
  std::string dir = environmentValue("XDG_CONFIG_HOME");
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = environmentValue("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The call is not told of the last byte, which stays zero and ends the text even if a long name
  // is cut without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::system("gethostname", errno);
  return std::string(buf);
}

Result<std::string> currentUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns its error number instead of setting errno; success with a null found means
  // no such account. The name points into buf, so it is copied out.
  int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Error::system("user: lookup userid", rc);
  if (found == nullptr || pw.pw_name == nullptr) return Error("user: unknown userid");
  return std::string(pw.pw_name);
}

std::string findInPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const std::string path = environmentValue("PATH");
  std::string_view dirs = path;
  while (true) {
    auto colon = dirs.find(':');
    // With no colon left, substr takes the whole rest. "/bin::/usr/bin" yields "/bin", an empty
    // entry that is skipped, then "/usr/bin".
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the working directory, which is never searched for a program
    // that runs with the user's rights.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      // Directories usually carry execute permission too, so access alone would accept one.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

Result<std::string> executablePath() {
#ifdef __APPLE__
  uint32_t size = PATH_MAX;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    // The failed call has stored the needed size in size.
    buf.resize(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("executable path unavailable");
  }
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) == nullptr) return Error::system("realpath", errno);
  return std::string(resolved);
#else
  return readLink("/proc/self/exe");
#endif
}

Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    auto n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::system("readlink " + path, errno);
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    // readlink reports no full length, so the buffer doubles until a result leaves room to spare.
    buf.resize(buf.size() * 2);
  }
}

std::string_view withoutDeletedMark(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/a (deleted)" becomes "/opt/a"; the mark alone stays, so a non-empty path never turns
  // empty. The result views the caller's text.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return path;
}

}  // namespace halvane
