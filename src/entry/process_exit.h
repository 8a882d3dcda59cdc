#pragma once

#include <functional>
#include <string>

namespace halvane {

// Runs fn at the end of the process, which main makes through exitProcess (background mode
// removes its pid file this way). Steps run in the reverse order of registration.
void atProcessExit(std::function<void()> fn);

// Ends the process with status after the registered steps. Threads still running (commands
// of the executor, for example) are abandoned, not destroyed under their feet: nothing is
// buffered, since every line is written with its own write().
[[noreturn]] void exitProcess(int status);

}  // namespace halvane
