#include <string>
#include <vector>

#include "core/option_table.h"
#include "entry/dispatch.h"
#include "entry/process_exit.h"
#include "platform/allocator.h"
#include "platform/open_file_limit.h"
#include "platform/signal_policy.h"

int main(int argc, char** argv) {
  // First of all: the parser works on this copy, and the codes leave the command line, which
  // every local account can read (/proc/PID/cmdline) for as long as the process runs.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  halvane::hideSecretOptionValues(argc, argv);
  // Before anything opens a descriptor or starts a thread: every mode may end up running
  // the executor, whose concurrent commands need far more than a low soft limit allows.
  halvane::raiseOpenFileLimit();
  halvane::tuneAllocator();
  halvane::applyProcessSignalPolicy();
  halvane::exitProcess(halvane::runMain(argc > 0 ? argv[0] : "halvane-connector", args));
}
