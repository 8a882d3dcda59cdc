#include "core/log.h"

#include "core/console.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace halvane {
namespace {

std::mutex logMutex;
UniqueFd logFd;  // invalid: standard error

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
  writeAll(logFd.valid() ? logFd.get() : STDERR_FILENO, line);
}

void setLogOutput(UniqueFd fd) {
  std::lock_guard lock(logMutex);
  logFd = std::move(fd);
}

bool logGoesToStandardError() {
  std::lock_guard lock(logMutex);
  return !logFd.valid();
}

}  // namespace halvane
