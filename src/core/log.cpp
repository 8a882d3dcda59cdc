#include "core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/console.h"
#include "core/files.h"

namespace halvane {
namespace {

std::mutex logMutex;
UniqueFd logFd;  // invalid: standard error
// With a log file: where it is, how it is created, its size and the size that rotates it.
std::string logPath;
mode_t logMode = 0;
std::size_t logSize = 0;
std::size_t logCap = 0;
std::atomic<bool> progressInLog{false};

Result<UniqueFd> openLog(const std::string& path, mode_t mode) {
  return openOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, mode, OthersMay::kRead);
}

std::size_t sizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

// Under logMutex, before a line of lineBytes is written to the file. A file that cannot be
// renamed or opened again keeps the old descriptor: the lines still land somewhere, and the
// next line tries again.
void rotateIfFull(std::size_t lineBytes) {
  if (logPath.empty() || logSize == 0 || logSize + lineBytes <= logCap) return;
  const std::string older = logPath + ".1";
  // rename replaces whatever is at the older name, a link too, without following it.
  if (::rename(logPath.c_str(), older.c_str()) != 0) return;
  auto fresh = openLog(logPath, logMode);
  if (!fresh) return;
  logFd = std::move(*fresh);
  logSize = sizeOf(logFd.get());
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex);
  if (!logFd.valid()) {
    writeAll(STDERR_FILENO, line);
    return;
  }
  rotateIfFull(line.size());
  writeAll(logFd.get(), line);
  logSize += line.size();
}

void setLogOutput(UniqueFd fd) {
  std::lock_guard lock(logMutex);
  logFd = std::move(fd);
  logPath.clear();
}

Status setLogFile(const std::string& path, mode_t mode, std::size_t capBytes) {
  auto fd = openLog(path, mode);
  if (!fd) return fd.error();
  std::lock_guard lock(logMutex);
  logFd = std::move(*fd);
  logPath = path;
  logMode = mode;
  logCap = capBytes;
  logSize = sizeOf(logFd.get());
  return {};
}

bool logGoesToStandardError() {
  std::lock_guard lock(logMutex);
  return !logFd.valid();
}

StatusFn logStatusLines() {
  progressInLog = true;
  return [](const std::string& line) { logLine(line); };
}

void logBesideStatusLine(std::string_view message) {
  if (!progressInLog) logLine(message);
}

}  // namespace halvane
