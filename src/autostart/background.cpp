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
  // A fresh file renamed into place: whatever stood at the name before (a link to another
  // file, a file of someone else) is replaced, never written through, and a reader never
  // sees a part of the number.
  return replaceFile(path, std::to_string(::getpid()), kPidFileMode);
}

namespace {

// The pid file's content, never read through a link or from a file of another account.
Result<std::string> readPidFile(const std::string& path) {
  return readOwnFile(path, OthersMay::kRead);
}

}  // namespace

void removeOwnBackgroundPID(const std::string& configDir) {
  const std::string path = joinPath(configDir, kPidFileName);
  auto text = readPidFile(path);
  if (text && parsePidText(*text) == ::getpid()) ::unlink(path.c_str());
}

void stopBackgroundConnector(const std::string& configDir) {
  const std::string path = joinPath(configDir, kPidFileName);
  auto text = readPidFile(path);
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
