// The lock that keeps a second connector of one configuration directory from running.
#include "autostart/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>

#include "autostart/constants.h"
#include "autostart/login_agent.h"
#include "autostart/pid_file.h"
#include "base/format.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

namespace halvane {
namespace {

int flockRetryingEintr(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The holder's pid as its file says it; 0 when it says nothing usable.
pid_t holderPid(int fd) {
  char buf[32];
  ssize_t n;
  do n = ::pread(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  auto pid = parsePidText(std::string_view(buf, static_cast<std::size_t>(n)));
  return pid ? *pid : 0;
}

}  // namespace

Result<ConnectorRunLock> acquireConnectorRunLock(const std::string& configDir) {
  const std::string path = joinPath(configDir, kRunLockFileName);
  auto fd = openOwnFile(path, O_RDWR | O_CREAT, kRunLockFileMode, OthersMay::kRead);
  if (!fd) return fd.error();
  // Tried a few times: the UI's hand-over kills the background connector without waiting,
  // and its lock goes only once the system has closed that process's files; a --status
  // looking at the lock holds it shared for an instant.
  for (int attempt = 1;; ++attempt) {
    if (flockRetryingEintr(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) return Error::system("flock " + path, errno);
    if (attempt == kRunLockAttempts) {
      pid_t pid = holderPid(fd->get());
      std::string who = pid > 0 ? format("（进程 %d）", static_cast<int>(pid)) : std::string();
      return Error(format("此设备的连接器已在运行%s，配置目录：%s；同一设备同时只能运行一个连接器。"
                          "如需在此运行，请先结束它（后台连接器可用 --reset 清除，或结束该进程）。",
                          who, configDir),
                   std::make_error_code(std::errc::device_or_resource_busy));
    }
    std::this_thread::sleep_for(kRunLockRetryInterval);
  }
  // Ours now: the pid for a refused run and for --status. Written in place; a reader that
  // sees a part of it only names no process.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd->get(), 0) == 0) {
    ssize_t n;
    do n = ::pwrite(fd->get(), pid.data(), pid.size(), 0);
    while (n < 0 && errno == EINTR);
  }
  return ConnectorRunLock(std::move(*fd));
}

bool isRunLockHeld(const Error& e) {
  return e.code() == std::errc::device_or_resource_busy;
}

std::optional<pid_t> connectorRunHolder(const std::string& configDir) {
  auto fd = openOwnFile(joinPath(configDir, kRunLockFileName), O_RDONLY, kRunLockFileMode, OthersMay::kRead);
  if (!fd) return std::nullopt;
  // Shared and at once let go: it fails only while a run holds the lock exclusively.
  if (flockRetryingEintr(fd->get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd->get(), LOCK_UN);
    return std::nullopt;
  }
  if (errno != EWOULDBLOCK) return std::nullopt;
  return holderPid(fd->get());
}

namespace {
constexpr std::string_view kConnectedWord = "connected", kDisconnectedWord = "disconnected";
}  // namespace

std::optional<RunStatus> parseRunStatusText(std::string_view text) {
  text = trimSpace(text);
  auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  RunStatus out;
  std::string_view word = text.substr(0, blank), since = text.substr(blank + 1);
  if (word == kConnectedWord)
    out.connected = true;
  else if (word != kDisconnectedWord)
    return std::nullopt;
  auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), out.sinceEpochSeconds);
  if (ec != std::errc() || end != since.data() + since.size() || since.empty() || out.sinceEpochSeconds < 0)
    return std::nullopt;
  return out;
}

Status writeRunStatus(const std::string& configDir, bool connected) {
  const std::string path = joinPath(configDir, kRunStatusFileName);
  std::string text = std::string(connected ? kConnectedWord : kDisconnectedWord) + " " +
                     std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
  // Renamed into place: --status never reads half a line, and a link at the name is replaced.
  return replaceFile(path, text, kRunStatusFileMode);
}

std::optional<RunStatus> readRunStatus(const std::string& configDir) {
  auto text = readOwnFile(joinPath(configDir, kRunStatusFileName), OthersMay::kRead, Links::kRefuse, 64);
  if (!text) return std::nullopt;
  return parseRunStatusText(*text);
}

void removeRunStatus(const std::string& configDir) {
  ::unlink(joinPath(configDir, kRunStatusFileName).c_str());
}

StatusFn recordingRunStatus(const std::string& configDir, StatusFn inner) {
  // A status that cannot be written leaves --status saying less; the run goes on.
  (void)writeRunStatus(configDir, false);
  return [configDir, inner = std::move(inner)](const std::string& line) {
    if (line.starts_with("连接成功"))
      (void)writeRunStatus(configDir, true);
    else if (line.starts_with("连接中断"))
      (void)writeRunStatus(configDir, false);
    if (inner) inner(line);
  };
}

}  // namespace halvane
