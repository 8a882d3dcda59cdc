#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "core/limits.h"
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

// Sends the logger's output to the file at path (background mode's connector.log), opened as a
// file of ours (never through a link; created with mode). Once a line would take the file
// past capBytes it becomes path + ".1" (replacing the older one) and a fresh file is started.
// The product always uses the default cap; tests pass a small one.
Status setLogFile(const std::string& path, mode_t mode, std::size_t capBytes = kMaxLogFileBytes);

// Whether the logger writes to standard error (no log file set): a line meant for both the
// log and standard error is then written once.
bool logGoesToStandardError();

// The progress-line callback of long operations. It may be called from several threads.
using StatusFn = std::function<void(const std::string&)>;

// Progress lines written to the log (background mode, which has no one to show them to).
// From then on logBesideStatus writes nothing: the progress line already says it.
StatusFn logStatusLines();

// A diagnostic line for an event that the caller also reports as a progress line: logged
// unless the progress lines go to the log themselves, so that each event is written once.
void logBesideStatusLine(std::string_view message);

template <class... Args>
void logBesideStatus(std::string_view fmt, const Args&... args) {
  logBesideStatusLine(format(fmt, args...));
}

}  // namespace halvane
