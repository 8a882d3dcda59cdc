#include "entry/process_exit.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace halvane {
namespace {

std::mutex exitMutex;
std::vector<std::function<void()>> exitSteps;

}  // namespace

void atProcessExit(std::function<void()> fn) {
  std::lock_guard lock(exitMutex);
  exitSteps.push_back(std::move(fn));
}

void exitProcess(int status) {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(exitMutex);
    steps.swap(exitSteps);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  std::_Exit(status);
}

}  // namespace halvane
