// The background connector's pid file: written by background mode, read by the UI and by
// --reset to stop that connector.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "autostart/autostart.h"
#include "autostart/config_dir.h"
#include "autostart/constants.h"
#include "autostart/pid_file.h"
#include "autostart/process_identity.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "core/text.h"
#include "platform/fd.h"

namespace halvane {

std::optional<pid_t> parsePidText(std::string_view text) {
  std::string_view digits = trimSpace(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  if (value < 1 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

Status writeBackgroundPID(const std::string& configDir) {
  const std::string path = joinPath(configDir, kPidFileName);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPidFileMode));
  if (!fd) return Error::system("open " + path, errno);
  // One write of a few digits: a reader never sees a part of it.
  const std::string text = std::to_string(::getpid());
  auto n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return Error::system("write " + path, errno);
  if (static_cast<size_t>(n) != text.size()) return Error::system("write " + path, EIO);
  if (::close(fd.release()) != 0) return Error::system("close " + path, errno);
  return {};
}

void removeOwnBackgroundPID(const std::string& configDir) {
  const std::string path = joinPath(configDir, kPidFileName);
  auto text = readFile(path);
  if (text && parsePidText(*text) == ::getpid()) ::unlink(path.c_str());
}

void stopBackgroundConnector(const std::string& configDir) {
  const std::string path = joinPath(configDir, kPidFileName);
  auto text = readFile(path);
  if (!text) return;
  auto pid = parsePidText(*text);
  if (pid && *pid != ::getpid()) {
    // The file may be left from a connector that crashed, and its number given since to any
    // other process of the user: only a connector started with --background for this very
    // directory is killed.
    const std::string dir = absoluteConfigDir(configDir);
    auto dflt = connectorConfigDir();
    const std::string defaultDir = dflt ? absoluteConfigDir(*dflt) : std::string();
    signalCheckedProcess(*pid, SIGKILL,
                         [&](const ProcessView& p) { return isBackgroundConnectorOf(p, dir, defaultDir); });
  }
  ::unlink(path.c_str());
}

}  // namespace halvane
