#pragma once

// A run context for a test. A test that cannot get one descriptor at its start has a broken
// machine under it: that throws, and GoogleTest reports the reason as the test's failure.

#include <stdexcept>
#include <utility>

#include "core/run_context.h"

namespace halvane::test {

inline WakeFd wakeFdOrThrow() {
  auto wake = WakeFd::create();
  if (!wake) throw std::runtime_error("test run context: " + wake.error().message());
  return std::move(*wake);
}

class TestRun : public RunContext {
 public:
  TestRun() : RunContext(wakeFdOrThrow()) {}
  explicit TestRun(const RunContext& parent) : RunContext(wakeFdOrThrow(), parent) {}
};

}  // namespace halvane::test
