#include <string>
#include <vector>

#include "entry/dispatch.h"
#include "entry/process_exit.h"
#include "platform/allocator.h"
#include "platform/open_file_limit.h"
#include "platform/signal_policy.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor or starts a thread: every mode may end up running
  // the executor, whose concurrent commands need far more than a low soft limit allows.
  halvane::raiseOpenFileLimit();
  halvane::tuneAllocator();
  halvane::applyProcessSignalPolicy();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  halvane::exitProcess(halvane::runMain(argc > 0 ? argv[0] : "halvane-connector", args));
}
