#pragma once

#include <thread>

#include "base/error.h"
#include "core/run_context.h"
#include "platform/fd.h"

namespace halvane {

// Turns the first SIGINT or SIGTERM into the end of run; later ones, while the run winds
// down, are taken and dropped. blockTerminationSignals() must have run before any thread
// started. The watching thread is joined when this goes.
class SignalStop {
 public:
  static Result<std::unique_ptr<SignalStop>> start(RunContext& run);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  SignalStop(UniqueFd signals, WakeFd quit) : signals_(std::move(signals)), quit_(std::move(quit)) {}
  void watch(RunContext& run);

  UniqueFd signals_;
  RunContext quit_;
  std::thread thread_;
};

}  // namespace halvane
