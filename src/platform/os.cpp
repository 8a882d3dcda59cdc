#include "platform/os.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace halvane {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<std::string> homeDir() {
  std::string home = envOr("HOME");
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
  std::string dir = envOr("XDG_CONFIG_HOME");
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = envOr("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::system("gethostname", errno);
  return std::string(buf);
}

Result<std::string> currentUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Error::system("user: lookup userid", rc);
  if (found == nullptr || pw.pw_name == nullptr) return Error("user: unknown userid");
  return std::string(pw.pw_name);
}

Result<std::string> executablePath() {
#ifdef __APPLE__
  uint32_t size = PATH_MAX;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("executable path unavailable");
  }
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) == nullptr) return Error::system("realpath", errno);
  return std::string(resolved);
#else
  char buf[PATH_MAX + 1];
  auto n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Error::system("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
#endif
}

}  // namespace halvane
