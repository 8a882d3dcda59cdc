#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/format.h"
#include "platform/fd.h"

namespace halvane {

// The process-wide diagnostic logger: each line starts with the local date and time
// ("2006/01/02 15:04:05 ") and is written with one write() under a lock, so lines from
// several threads never mix.
void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

// Sends the logger's output to fd (background mode's connector.log); an invalid fd
// returns it to standard error.
void setLogOutput(UniqueFd fd);

// Whether the logger writes to standard error (no log file set): a line meant for both the
// log and standard error is then written once.
bool logGoesToStandardError();

// The progress-line callback of long operations. It may be called from several threads.
using StatusFn = std::function<void(const std::string&)>;

}  // namespace halvane
