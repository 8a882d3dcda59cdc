#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/format.h"

namespace halvane {

// Runs fn at every end of the process that goes through exitProcess or fatalf (background
// mode removes its pid file this way). Steps run in the reverse order of registration.
void atProcessExit(std::function<void()> fn);

// Ends the process with status after the registered steps. Threads still running (commands
// of the executor, for example) are abandoned, not destroyed under their feet: nothing is
// buffered, since every line is written with its own write().
[[noreturn]] void exitProcess(int status);

// The entry's fatal end: the message to the diagnostic logger, then bare with a line end to
// standard error, then exit status 1.
[[noreturn]] void fatal(const std::string& message);

template <class... Args>
[[noreturn]] void fatalf(std::string_view fmt, const Args&... args) {
  fatal(format(fmt, args...));
}

}  // namespace halvane
