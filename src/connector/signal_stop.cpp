/*
 * Runs one thread that waits on the termination signals' descriptor and stops the run when one
 * arrives.
 */
#include "connector/signal_stop.h"

#include <memory>
#include <string>
#include <system_error>

#include "platform/termination_signals.h"

namespace halvane {

Result<std::unique_ptr<SignalStop>> SignalStop::start(RunContext& run) {
  auto signals = openTerminationSignals();
  if (!signals) return signals.error();
  auto quit = WakeFd::create();
  if (!quit) return quit.error();
  std::unique_ptr<SignalStop> stop(new SignalStop(std::move(*signals), std::move(*quit)));
  try {
    // The thread keeps a bare pointer to the object and a reference to run, so run must outlive
    // the SignalStop.
    stop->thread_ = std::thread([s = stop.get(), &run] { s->watch(run); });
  } catch (const std::system_error& e) {
    return Error(std::string("signal watch: ") + e.what(), e.code());
  }
  return stop;
}

SignalStop::~SignalStop() {
  quit_.stop();
  // Not joinable when start() failed to create the thread.
  if (thread_.joinable()) thread_.join();
}

void SignalStop::watch(RunContext& run) {
  while (quit_.wait(signals_.get(), POLLIN, kNoDeadline) == WaitResult::kReady) {
    if (takeTerminationSignals(signals_.get())) run.stop();
  }
}

}  // namespace halvane
